/*
 * Checks the logging functions by what they leave behind: console lines on stdout and stderr,
 * lines in the request and order log files, and strings returned by the masking functions. Tests
 * that touch files work in a temporary directory of their own, and console output is caught by
 * pointing the stream's descriptor at a file there, which is read back once the stream is
 * restored. As the time of a line can't be foreseen, lines are matched by pattern or compared
 * after their 19-character timestamp. Write failures are provoked with a lowered file size limit
 * and with /dev/full.
 */
#include "service/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as written. A file that can't be opened gives an empty
// string and no error, so a check that some text is absent needs another check that the wanted
// text is there.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp() writes the generated name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/pos-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Recursive, because the log functions create subdirectories in here. The tests declare their
  // TempDir first, so it is destroyed after their other locals.
  ~TempDir() { fs::remove_all(path); }
};

// Redirects one of the process's standard streams into a file while alive.
struct StreamCapture {
  FILE* stream;
  int fd, saved;
  fs::path file;
  // Text already buffered is flushed first, or it would end up in the capture file. The old target
  // is kept as a duplicate, and the descriptor number itself is redirected, so code writing
  // through the FILE* or the descriptor needs no change.
  StreamCapture(FILE* s, const fs::path& f) : stream(s), fd(fileno(s)), file(f) {
    fflush(stream);
    saved = dup(fd);
    FILE* out = fopen(f.c_str(), "w");
    // After dup2() the stream's descriptor holds its own reference to the open file, so closing
    // `out` doesn't end the capture.
    dup2(fileno(out), fd);
    fclose(out);
  }
  // Call it once per capture and before any ASSERT that could leave the test: this is where the
  // stream gets its old target back, and a second call would work on a closed descriptor.
  std::string finish() {
    // Has to come before dup2(), while the descriptor still leads to the file; buffered text would
    // otherwise go to the restored stream and be absent from the result.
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
    // Both streams are captured in each round, so a line sent to the wrong one is noticed. The
    // files are opened with "w", which empties them, so nothing is carried over from the round
    // before.
    StreamCapture out(stdout, dir.path / "out");
    StreamCapture err(stderr, dir.path / "err");
    logMessage(c.level, "value=%d text=%s", 42, "abc");
    std::string e = err.finish();
    std::string o = out.finish();
    const std::string& written = c.toStderr ? e : o;
    EXPECT_TRUE((c.toStderr ? o : e).empty()) << c.level;
    // Group 1 takes what stands between the timestamp and the message, colour codes included, and
    // is compared with the expected tag below.
    std::regex line("\x1b\\[90m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\x1b\\[0m (.*) value=42 text=abc\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written, m, line)) << "level " << c.level << ": " << written;
    EXPECT_EQ(m[1], c.tag);
  }
}

// This format has a space between date and time, where the log lines have a T.
TEST(ConsoleLog, TimestampForReplies) {
  EXPECT_TRUE(std::regex_match(currentTimestamp(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
}

// The directory "logs" doesn't exist beforehand; opening the request log has to create it, and the
// order log then finds it there.
TEST(LogFiles, RequestAndOrderLineFormats) {
  TempDir dir;
  LogFile requests, orders;
  openRequestLog(requests, (dir.path / "logs/requests.log").string());
  openOrderLog(orders, (dir.path / "logs/orders.log").string());
  ASSERT_NE(requests.file, nullptr);
  ASSERT_NE(orders.file, nullptr);

  writeRequestLog(requests, "127.0.0.1", "GET", "/v1/init?x=1", 200, 12, "{\"a\":1}");
  // An empty body still leaves the space in front of it, so this line ends in "0ms " before the
  // newline.
  writeRequestLog(requests, "10.0.0.2", "POST", "/v1/order", 404, 0, "");
  writeOrderLog(orders, "{\"externalId\":\"9\"}", "9");
  writeOrderLog(orders, "{}", "");
  closeRequestLog(requests);
  closeOrderLog(orders);
  EXPECT_EQ(requests.file, nullptr);

  const std::string ts = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d";
  // regex_match() has to cover the whole file, so an extra line, a missing newline or a changed
  // order fails as well.
  EXPECT_TRUE(std::regex_match(readFile(dir.path / "logs/requests.log"),
                               std::regex(ts + " 127\\.0\\.0\\.1 GET /v1/init\\?x=1 200 12ms \\{\"a\":1\\}\n" +
                                          ts + " 10\\.0\\.0\\.2 POST /v1/order 404 0ms \n")));
  EXPECT_TRUE(std::regex_match(readFile(dir.path / "logs/orders.log"),
                               std::regex(ts + " #1 externalId=9 \\{\"externalId\":\"9\"\\}\n" + ts +
                                          " #2 externalId= \\{\\}\n")));
}

// The number belongs to the LogFile object, not to the file: the old line in the file doesn't move
// it, and a write without an open file still raises it. In `run`, "first" becomes #1 and
// "dropped", written after closing, brings the count to 2 without reaching the file.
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

// For "new/requests.log" the parent of "new" exists, so the directory is made and the log opens.
// "missing/parent" would need two new levels, so opening fails, leaves the file null and warns on
// stderr.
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
  // Searches again from one character past the first hit, so the request log warning must occur
  // exactly once; the failing order log may not use the same wording.
  EXPECT_EQ(warned.find("cannot open request log", warned.find("cannot open request log") + 1),
            std::string::npos);
  writeRequestLog(requests, "ip", "GET", "/", 200, 0, "");  // dropped without a crash
}

// getline() drops the newline, and a final newline doesn't add an empty line, so the size is the
// number of lines. A last line without a newline counts too, which means a missing final newline
// can't be seen here.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Outside texts with control bytes, and how every line writes them.
const std::pair<std::string, std::string> kOutsideTexts[] = {
    {"7\n2026-01-01T00:00:00 #99 externalId=forged {}", "7\\n2026-01-01T00:00:00 #99 externalId=forged {}"},
    {"a\r\nb", "a\\r\\nb"},
    {"\x1b[31mERROR\x1b[0m", "\\u001b[31mERROR\\u001b[0m"},
    {"tab\tbs\b ff\f del\x7f one\x01 us\x1f", "tab\\tbs\\b ff\\f del\\u007f one\\u0001 us\\u001f"},
    {"plain \\n stays, \xc3\xa4 too", "plain \\n stays, \xc3\xa4 too"},
    {std::string("cut\0after", 9), "cut"},
    {"", ""},
};

// Sends each outside text through the three writers and then counts lines: one per text shows that
// no newline got through raw. The text with the zero byte is built with its length, 3 + 1 + 5 = 9,
// since a plain literal would end at the zero; what is logged stops there in all three outputs.
TEST(LogEscaping, ControlBytesOfTextsNeverSplitALine) {
  TempDir dir;
  LogFile requests, orders;
  openRequestLog(requests, (dir.path / "requests.log").string());
  openOrderLog(orders, (dir.path / "orders.log").string());
  // Capturing stderr alone is enough, because the messages are logged as WARN.
  StreamCapture err(stderr, dir.path / "err");
  for (const auto& [text, escaped] : kOutsideTexts) {
    logMessage(WARN, "hash=%s.", text.c_str());
    writeRequestLog(requests, "10.0.0.1", "GET", "/v1/x?" + text, 404, 3, text);
    writeOrderLog(orders, "{}", text);
  }
  std::vector<std::string> console = linesOf(err.finish());
  std::vector<std::string> requestLines = linesOf(readFile(dir.path / "requests.log"));
  std::vector<std::string> orderLines = linesOf(readFile(dir.path / "orders.log"));
  const size_t n = std::size(kOutsideTexts);
  ASSERT_EQ(console.size(), n);
  ASSERT_EQ(requestLines.size(), n);
  ASSERT_EQ(orderLines.size(), n);
  const size_t stamp = 19;  // "%Y-%m-%dT%H:%M:%S"
  for (size_t i = 0; i < n; i++) {
    const std::string& escaped = kOutsideTexts[i].second;
    SCOPED_TRACE(escaped);
    // The console line begins with a five-byte colour code, ESC [ 9 0 m, so the 19-character
    // timestamp ends at offset 24 and the colour reset follows.
    EXPECT_EQ(console[i].substr(5 + stamp), "\x1b[0m \x1b[33mWARN\x1b[0m hash=" + escaped + ".");
    EXPECT_EQ(requestLines[i].substr(stamp), " 10.0.0.1 GET /v1/x?" + escaped + " 404 3ms " + escaped);
    // One order line is written per text, so the text at index i has the number i + 1.
    EXPECT_EQ(orderLines[i].substr(stamp),
              " #" + std::to_string(i + 1) + " externalId=" + escaped + " {}");
  }
}

TEST(LogEscaping, OrderJsonStaysTheSameJson) {
  TempDir dir;
  LogFile orders;
  openOrderLog(orders, (dir.path / "orders.log").string());
  nlohmann::json order = {{"externalId", "1\n2"}, {"note", "del\x7f, tab\t, quote\" and \\"}, {"n", 1.5}};
  std::string text = order.dump();
  ASSERT_NE(text.find('\x7f'), std::string::npos);  // the one control byte compact JSON keeps raw
  writeOrderLog(orders, text, "1\n2");
  closeOrderLog(orders);
  std::vector<std::string> lines = linesOf(readFile(dir.path / "orders.log"));
  ASSERT_EQ(lines.size(), 1u);
  // The id is passed with a real newline, which the log writes as backslash and n. In the JSON
  // text dump() has done this already.
  std::string prefix = " #1 externalId=1\\n2 ";
  ASSERT_EQ(lines[0].substr(19, prefix.size()), prefix);
  std::string logged = lines[0].substr(19 + prefix.size());
  EXPECT_EQ(nlohmann::json::parse(logged), order) << logged;
}

// The message is 3002 characters before escaping: 3000 plus two brackets. The newline at index
// 1500 becomes two characters, so the logged message has 1 + 1500 + 2 + 1499 + 1 = 3003.
TEST(LogEscaping, LongConsoleMessagesAreWrittenWhole) {
  TempDir dir;
  std::string big(3000, 'x');  // longer than the room a message gets at first
  big[1500] = '\n';
  StreamCapture out(stdout, dir.path / "out");
  logMessage(INFO, "[%s]", big.c_str());
  std::vector<std::string> lines = linesOf(out.finish());
  ASSERT_EQ(lines.size(), 1u);
  const std::string tag = "INFO\x1b[0m ";
  std::string message = lines[0].substr(lines[0].find(tag) + tag.size());
  std::string expected = "[";
  expected.append(big, 0, 1500).append("\\n").append(big, 1501).append("]");
  // EXPECT_TRUE prints just the length on failure; EXPECT_EQ would print both long strings.
  EXPECT_TRUE(message == expected) << message.size();
}

// Lets the process write regular files up to `bytes` only; writes past it are cut short or fail
// with EFBIG (SIGXFSZ ignored meanwhile).
struct FileSizeLimit {
  rlimit saved;
  void (*savedHandler)(int);
  // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ ends
  // the process. Just the soft limit changes: the hard limit is copied from `saved`, so an
  // unprivileged process can raise the soft one again later.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    savedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undone in reverse: with the handler restored first, a write past the limit could still end the
  // process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
  }
};

// Two writes fail, one succeeds, then one fails again. That makes two failing stretches and so two
// warnings, although three lines are lost or cut. The write that succeeds must first end the cut
// piece with a newline, or its own line would be glued to it.
TEST(LogWriteFailures, OneWarningUntilAWriteSucceedsAndNoLineGluedToACutOne) {
  TempDir dir;
  fs::path path = dir.path / "requests.log";
  LogFile log;
  openRequestLog(log, path.string());
  // The size limit applies to the captured stderr file too. Twenty lines of 53 bytes make this log
  // 1060 bytes long, so the warnings still fit under a limit derived from its size.
  for (int i = 0; i < 20; i++) writeRequestLog(log, "10.0.0.1", "GET", "/v1/before", 200, 0, "");
  size_t before = fs::file_size(path);
  const std::string warning = "WARN\x1b[0m cannot write " + path.string() + ": File too large\n";

  StreamCapture err(stderr, dir.path / "err");
  {
    // Leaves room for 20 more bytes, which is the 19-character timestamp and the space after it.
    FileSizeLimit limit(before + 20);
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/cut-off", 200, 0, "");  // short, then EFBIG
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/dropped", 200, 0, "");
  }
  // The limit is lifted at the end of the block above, so this write succeeds and ends the first
  // failing stretch; the next failure warns again.
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/after", 200, 0, "");
  {
    FileSizeLimit limit(before);  // the file is larger now: every write fails
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/dropped-again", 200, 0, "");
  }
  std::string warned = err.finish();
  closeRequestLog(log);

  std::string text = readFile(path);
  // The piece fills offsets 0 to 19, so the newline that ends it is at 20 and the next line starts
  // at `before` + 21.
  ASSERT_EQ(text.substr(before).find('\n'), 20u) << text.substr(before);  // the cut-off piece, ended
  std::vector<std::string> lines = linesOf(text.substr(before + 21));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d 10\\.0\\.0\\.1 "
                                                    "GET /v1/after 200 0ms ")))
      << lines[0];
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  std::vector<std::string> warnings = linesOf(warned);
  ASSERT_EQ(warnings.size(), 2u) << warned;  // one per failing stretch
  for (const std::string& w : warnings) EXPECT_NE((w + "\n").find(warning), std::string::npos) << w;
}

// /dev/full can be opened, but writes to it fail with ENOSPC. The three failures in a row form one
// stretch and give one warning, while the order count still reaches 3.
TEST(LogWriteFailures, FullDeviceWarnsOnceAndCountsGoOn) {
  TempDir dir;
  LogFile orders;
  openOrderLog(orders, "/dev/full");
  ASSERT_NE(orders.file, nullptr);
  StreamCapture err(stderr, dir.path / "err");
  for (int i = 0; i < 3; i++) writeOrderLog(orders, "{}", "1");
  std::string warned = err.finish();
  closeOrderLog(orders);
  EXPECT_EQ(orders.count, 3);
  std::vector<std::string> warnings = linesOf(warned);
  ASSERT_EQ(warnings.size(), 1u) << warned;
  EXPECT_NE(warnings[0].find("WARN\x1b[0m cannot write /dev/full: No space left on device"), std::string::npos);
}

// The file ends in the middle of a line. The old piece must stay as it is and be closed with a
// newline, giving three lines; without that, the new order would continue line two.
TEST(LogWriteFailures, FileLeftMidLineByAnEarlierRunGetsItsLineEnded) {
  TempDir dir;
  fs::path path = dir.path / "orders.log";
  std::ofstream(path) << "complete line\n2026-01-01T00:00:00 #7 externalId=7 {\"cut";
  LogFile orders;
  openOrderLog(orders, path.string());
  writeOrderLog(orders, "{}", "1");
  closeOrderLog(orders);
  std::vector<std::string> lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2026-01-01T00:00:00 #7 externalId=7 {\"cut");
  EXPECT_EQ(lines[2].substr(19), " #1 externalId=1 {}");
}

// The mask has eight asterisks whatever the length, so it doesn't show how long the value was. An
// empty value stays empty, which keeps a missing secret visible in the log.
TEST(Masking, Values) {
  EXPECT_EQ(maskSecretValue(""), "");
  EXPECT_EQ(maskSecretValue("x"), "********");
  EXPECT_EQ(maskSecretValue("a very long secret value"), "********");
}

// Masking starts after the question mark, so a path holding "authCode=" is left alone. The name is
// case-sensitive and may be the end of a longer one, as in xauthCode. The value runs to the next &
// or the end, repeated names are masked one by one, and an empty value stays empty.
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

// The body is handled as text, so it needn't be valid JSON. A key counts when its quoted name
// matches exactly and a closed string follows the colon, with blanks allowed around it; null,
// numbers and an unterminated string stay. An escaped quote doesn't end the value: in "a\"b\\" the
// end is the quote after the two backslashes.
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

// Moves each member through 40 start positions with three lengths of text behind it, 360 bodies in
// total, so that a match depending on position or on the distance to the end would show. The
// filler letters a and h occur in the key names themselves, and the third member holds near misses
// that must stay unchanged.
TEST(Masking, SecretAnywhereInALongBody) {
  const std::pair<std::string, std::string> members[] = {
      {R"("authToken":"tok")", R"("authToken":"********")"},
      {R"("authCode" : "123")", R"("authCode" : "********")"},
      {R"("author":"x","bath":"authCode")", R"("author":"x","bath":"authCode")"},
  };
  for (const auto& [member, masked] : members) {
    for (size_t offset = 0; offset < 40; offset++) {
      for (size_t tail : {size_t{0}, size_t{1}, size_t{17}}) {
        std::string before(offset, 'a'), after(tail, 'h');
        EXPECT_EQ(maskBodySecrets(before + member + after), before + masked + after)
            << offset << " " << tail << " " << member;
      }
    }
  }
}

}  // namespace
