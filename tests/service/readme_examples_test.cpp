// The curl examples of the README's "Endpoints" section, taken from README.md itself and run by
// curl against the real server over the demo ERP, as scripts/run starts it: each answers 200, and
// an example that pages on by cursor uses the cursor that the example before it got.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/server_process.h"

namespace {

using support::readText;

// The command lines of the section's indented blocks that start with "curl -k".
std::vector<std::string> readmeExamples() {
  std::string readme = readText(POS_SOURCE_DIR "/README.md");
  size_t start = readme.find("\n## Endpoints\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end == std::string::npos ? end : end - start));
  std::vector<std::string> examples;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("    curl -k ", 0) == 0) examples.push_back(line.substr(4));
  }
  return examples;
}

// The demo ERP that scripts/demo-erp sets up in dir, as the environment its export lines give.
support::EnvList demoErp(const std::string& dir) {
  support::ChildProcess script;
  support::EnvList env;
  if (!script.start({"env", "BUILD_DIR=" POS_BUILD_DIR, POS_SOURCE_DIR "/scripts/demo-erp", dir}) ||
      !script.waitForExit(60000) || script.exitStatus != 0) {
    ADD_FAILURE() << "scripts/demo-erp: " << script.output;
    return env;
  }
  std::regex exportLine("export ([A-Z_]+)=(\\S+)");
  std::istringstream lines(script.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, exportLine)) env.emplace_back(m[1], m[2]);
  }
  return env;
}

struct CurlResult {
  int status = 0;
  std::string body;  // what curl wrote to standard output and error, the status line left out
};

// Runs one example in dir by bash, with $CODE set and localhost:4443 led to the server's port.
CurlResult runExample(const std::string& example, const std::string& dir, int port, const std::string& code) {
  std::string script = "cd '" + dir + "' && CODE=" + code +
                       " && curl() { command curl -sS --max-time 30 --connect-to localhost:4443:127.0.0.1:" +
                       std::to_string(port) + " -w '\\nSTATUS %{http_code}\\n' \"$@\"; } && " + example;
  support::ChildProcess bash;
  CurlResult result;
  if (!bash.start({"bash", "-c", script}) || !bash.waitForExit(40000)) return result;
  size_t at = bash.output.rfind("\nSTATUS ");
  if (at == std::string::npos) {
    result.body = bash.output;
    return result;
  }
  result.status = std::atoi(bash.output.c_str() + at + 8);
  result.body = bash.output.substr(0, at);
  return result;
}

TEST(ReadmeExamples, EachAnswersAsTheReadmeSays) {
  std::vector<std::string> examples = readmeExamples();
  // Pairing, a page and its next page, an image and an order at least.
  ASSERT_GE(examples.size(), 5u) << "no curl -k examples found in the README's Endpoints section";

  char tmpl[] = "/tmp/pos-readme-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  support::EnvList env = demoErp(dir + "/demo-erp");
  ASSERT_FALSE(env.empty());
  std::string code = std::to_string(std::random_device()() % 900000 + 100000);  // as scripts/run makes one
  env.emplace_back("PAIRING_CODE", code);
  support::ServerProcess server;
  ASSERT_TRUE(server.start(env)) << server.output();
  ASSERT_TRUE(server.waitForOutput("MSSQL connected")) << server.output();

  const std::regex cursor("[?&](lastChanged[A-Za-z]+)=(-?\\d+)");
  std::string previousBody;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    CurlResult result = runExample(example, dir, server.port, code);
    EXPECT_EQ(result.status, 200) << result.body;
    std::smatch m;
    if (std::regex_search(example, m, cursor)) {
      nlohmann::json page = nlohmann::json::parse(previousBody, nullptr, false);
      ASSERT_TRUE(page.is_array() && !page.empty()) << "the example before gave no page: " << previousBody;
      EXPECT_EQ(page.back().value("lastChanged", ""), m[2].str()) << "not the cursor of the page before";
    }
    previousBody = result.body;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
