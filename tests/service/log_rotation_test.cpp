// The shipped logrotate rules, run by the real logrotate against the real server while it writes:
// the rules are valid, and a rotation loses no line and splits none across two files.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

using support::readText;

// Replaces the one occurrence of `from`; a failure when the rules no longer hold it.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the rules no longer hold: " << from;
  text.replace(at, from.size(), to);
  EXPECT_EQ(text.find(from), std::string::npos) << "more than once: " << from;
}

// The shipped rules with the installed paths, owner and service replaced by those of a server of
// this test; written as `path`, 0644 as logrotate wants it.
void writeRules(const std::string& path, const std::string& logsDir, pid_t server) {
  std::string rules = readText(POS_LOGROTATE_RULES);
  ASSERT_FALSE(rules.empty());
  for (const char* log : {"requests.log", "orders.log"}) {
    replaceOnce(rules, std::string("/opt/pos-bridge/logs/") + log, logsDir + "/" + log);
  }
  std::string owner = std::string(getpwuid(getuid())->pw_name) + " " + getgrgid(getgid())->gr_name;
  replaceOnce(rules, "create 0640 pos-bridge pos-bridge", "create 0640 " + owner);
  replaceOnce(rules, "systemctl kill --signal=HUP pos-bridge.service",
              "kill -HUP " + std::to_string(server));
  std::ofstream(path) << rules;
  chmod(path.c_str(), 0644);
}

// Runs logrotate; its exit status, with its output in `output`.
int runLogrotate(const std::vector<std::string>& arguments, std::string& output) {
  std::vector<std::string> argv = {"logrotate"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  support::ChildProcess child;
  if (!child.start(argv)) return -1;
  bool ended = child.waitForExit(20000);
  output = child.output;
  return ended ? child.exitStatus : -1;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogRotation, TheShippedRulesAreValid) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  std::string logs = server.dir + "/logs";
  writeRules(server.dir + "/rules", logs, server.pid);
  std::string output;
  EXPECT_EQ(runLogrotate({"-d", "-s", server.dir + "/state", server.dir + "/rules"}, output), 0) << output;
  EXPECT_EQ(output.find("error"), std::string::npos) << output;
  EXPECT_NE(output.find("rotating pattern: " + logs + "/requests.log " + logs + "/orders.log"),
            std::string::npos)
      << output;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

TEST(LogRotation, RotationsWhileTheServerWritesLoseAndSplitNoLine) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  std::string logs = server.dir + "/logs";
  writeRules(server.dir + "/rules", logs, server.pid);

  // One client asks without pause until both rotations are done and 200 more replies are in.
  std::atomic<int> replies{0};
  std::atomic<bool> rotated{false};
  std::atomic<bool> failed{false};
  std::thread client([&] {
    support::TlsClient tls;
    if (!tls.connect(server.port)) {
      failed = true;
      return;
    }
    int after = 0;
    while (after < 200 && replies < 100000) {
      if (tls.get("/v1/client?authCode=1").status != 200) {
        failed = true;
        return;
      }
      replies++;
      if (rotated) after++;
    }
  });
  for (int rotation = 1; rotation <= 2; rotation++) {
    while (replies < 300 * rotation && !failed) std::this_thread::yield();
    std::string output;
    EXPECT_EQ(runLogrotate({"-f", "-s", server.dir + "/state", server.dir + "/rules"}, output), 0) << output;
  }
  rotated = true;
  client.join();
  ASSERT_FALSE(failed);

  // The second rotation has compressed the first one's file; the newest rotated file stays plain.
  auto allLines = [&](std::vector<std::string>* files) {
    support::ChildProcess unzip;
    EXPECT_TRUE(unzip.start({"gzip", "-dc", logs + "/requests.log.2.gz"}));
    EXPECT_TRUE(unzip.waitForExit(10000));
    *files = {unzip.output, readText(logs + "/requests.log.1"), readText(logs + "/requests.log")};
    size_t count = 0;
    for (const std::string& file : *files) count += linesOf(file).size();
    return count;
  };
  std::vector<std::string> files;
  // A request's line is written just after its reply has gone out.
  for (int waited = 0; allLines(&files) < static_cast<size_t>(replies.load()) && waited < 10000; waited += 5) {
    usleep(5000);
  }
  const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1 GET "
                        "/v1/client\\?authCode=\\*{8} 200 \\d+ms \\{.*\"serverTimestamp\":\"[^\"]*\"\\}");
  size_t total = 0;
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(files[i].empty());  // each file got lines: the server went on in the new one
    EXPECT_EQ(files[i].back(), '\n');
    for (const std::string& l : linesOf(files[i])) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      total++;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(replies.load()));
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  EXPECT_EQ(server.countInOutput("cannot reopen"), 0) << server.output();
  EXPECT_EQ(server.countInOutput("cannot write"), 0) << server.output();
}

}  // namespace
