#include "service/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pos-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Redirects one of the process's standard streams into a file while alive.
struct StreamCapture {
  FILE* stream;
  int fd, saved;
  fs::path file;
  StreamCapture(FILE* s, const fs::path& f) : stream(s), fd(fileno(s)), file(f) {
    fflush(stream);
    saved = dup(fd);
    FILE* out = fopen(f.c_str(), "w");
    dup2(fileno(out), fd);
    fclose(out);
  }
  std::string finish() {
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    return readFile(file);
  }
};

TEST(ConsoleLog, LevelsTagsAndStreams) {
  TempDir dir;
  const struct {
    int level;
    const char* tag;
    bool toStderr;
  } cases[] = {
      {INFO, "\x1b[36mINFO\x1b[0m", false}, {OK, "\x1b[32mOK  \x1b[0m", false},
      {WARN, "\x1b[33mWARN\x1b[0m", true},  {ERROR, "\x1b[31mERROR\x1b[0m", true},
      {4, "????", false},                   {-1, "????", false},
  };
  for (const auto& c : cases) {
    StreamCapture out(stdout, dir.path / "out");
    StreamCapture err(stderr, dir.path / "err");
    logMessage(c.level, "value=%d text=%s", 42, "abc");
    std::string e = err.finish();
    std::string o = out.finish();
    const std::string& written = c.toStderr ? e : o;
    EXPECT_TRUE((c.toStderr ? o : e).empty()) << c.level;
    std::regex line("\x1b\\[90m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\x1b\\[0m (.*) value=42 text=abc\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written, m, line)) << "level " << c.level << ": " << written;
    EXPECT_EQ(m[1], c.tag);
  }
}

TEST(ConsoleLog, TimestampForReplies) {
  EXPECT_TRUE(std::regex_match(currentTimestamp(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
}

TEST(LogFiles, RequestAndOrderLineFormats) {
  TempDir dir;
  LogFile requests, orders;
  openRequestLog(requests, (dir.path / "logs/requests.log").string());
  openOrderLog(orders, (dir.path / "logs/orders.log").string());
  ASSERT_NE(requests.file, nullptr);
  ASSERT_NE(orders.file, nullptr);

  writeRequestLog(requests, "127.0.0.1", "GET", "/v1/init?x=1", 200, 12, "{\"a\":1}");
  writeRequestLog(requests, "10.0.0.2", "POST", "/v1/order", 404, 0, "");
  writeOrderLog(orders, "{\"externalId\":\"9\"}", "9");
  writeOrderLog(orders, "{}", "");
  closeRequestLog(requests);
  closeOrderLog(orders);
  EXPECT_EQ(requests.file, nullptr);

  const std::string ts = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d";
  EXPECT_TRUE(std::regex_match(readFile(dir.path / "logs/requests.log"),
                               std::regex(ts + " 127\\.0\\.0\\.1 GET /v1/init\\?x=1 200 12ms \\{\"a\":1\\}\n" +
                                          ts + " 10\\.0\\.0\\.2 POST /v1/order 404 0ms \n")));
  EXPECT_TRUE(std::regex_match(readFile(dir.path / "logs/orders.log"),
                               std::regex(ts + " #1 externalId=9 \\{\"externalId\":\"9\"\\}\n" + ts +
                                          " #2 externalId= \\{\\}\n")));
}

TEST(LogFiles, OrderNumbersStartAtOneEachRunAndCountWhileClosed) {
  TempDir dir;
  fs::path path = dir.path / "orders.log";
  std::ofstream(path) << "old line of an earlier run\n";

  LogFile closed;
  writeOrderLog(closed, "{}", "a");
  writeOrderLog(closed, "{}", "b");
  EXPECT_EQ(closed.count, 2);

  LogFile run;
  openOrderLog(run, path.string());
  writeOrderLog(run, "{}", "first");
  closeOrderLog(run);
  writeOrderLog(run, "{}", "dropped");
  EXPECT_EQ(run.count, 2);
  std::string text = readFile(path);
  EXPECT_NE(text.find(" #1 externalId=first {}\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LogFiles, DirectoryCreatedOneLevelOnly) {
  TempDir dir;
  LogFile oneLevel;
  openRequestLog(oneLevel, (dir.path / "new/requests.log").string());
  EXPECT_NE(oneLevel.file, nullptr);
  closeRequestLog(oneLevel);

  std::string deep = (dir.path / "missing/parent/requests.log").string();
  StreamCapture err(stderr, dir.path / "err");
  LogFile requests, orders;
  openRequestLog(requests, deep);
  openOrderLog(orders, deep);
  std::string warned = err.finish();
  EXPECT_EQ(requests.file, nullptr);
  EXPECT_EQ(orders.file, nullptr);
  EXPECT_NE(warned.find("cannot open request log: " + deep + "\n"), std::string::npos) << warned;
  EXPECT_EQ(warned.find("cannot open request log", warned.find("cannot open request log") + 1),
            std::string::npos);
  writeRequestLog(requests, "ip", "GET", "/", 200, 0, "");  // dropped without a crash
}

TEST(Masking, Values) {
  EXPECT_EQ(maskSecretValue(""), "");
  EXPECT_EQ(maskSecretValue("x"), "********");
  EXPECT_EQ(maskSecretValue("a very long secret value"), "********");
}

TEST(Masking, Uris) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/client", "/v1/client"},
      {"/v1/client?authCode=123456&name=POS", "/v1/client?authCode=********&name=POS"},
      {"/v1/client?authCode=1&authCode=22", "/v1/client?authCode=********&authCode=********"},
      {"/v1/client?authCode=&name=x", "/v1/client?authCode=&name=x"},
      {"/v1/client?xauthCode=abc", "/v1/client?xauthCode=********"},
      {"/v1/client?name=x&authCode=%41%42", "/v1/client?name=x&authCode=********"},
      {"/v1/authCode=abc", "/v1/authCode=abc"},
      {"/v1/client?authcode=abc", "/v1/client?authcode=abc"},
  };
  for (const auto& [uri, masked] : cases) EXPECT_EQ(maskUriSecrets(uri), masked) << uri;
}

TEST(Masking, Bodies) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"authCode":null,"authToken":"tok"})", R"({"authCode":null,"authToken":"********"})"},
      {R"({"authToken":""})", R"({"authToken":""})"},
      {R"({"authToken" : "a\"b\\", "x":"authToken"})", R"({"authToken" : "********", "x":"authToken"})"},
      {R"([{"deep":{"authCode":"123456"}},{"authCode":12}])",
       R"([{"deep":{"authCode":"********"}},{"authCode":12}])"},
      {R"({"mandantName":"Qv","authTokenX":"keep","name":null})",
       R"({"mandantName":"Qv","authTokenX":"keep","name":null})"},
      {"not json \"authToken\": \"s\" tail", "not json \"authToken\": \"********\" tail"},
      {R"({"authToken":"unterminated)", R"({"authToken":"unterminated)"},
  };
  for (const auto& [body, masked] : cases) EXPECT_EQ(maskBodySecrets(body), masked) << body;
}

}  // namespace
