/*
 * Checks the log functions by what they write: each test sends its output to a file, reads it back
 * and compares it with exact lines or patterns. TempDir gives a test its own directory and
 * StreamCapture points stdout or stderr at a file in it until finish() is called. linesOf and
 * consoleMessage then cut the text down to the part under test, mostly what follows the
 * 19-character time stamp, since the time itself varies. FileSizeLimit and /dev/full make writes
 * fail on purpose. The last tests call the masking functions directly and need no files.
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

using namespace pos;

namespace {

namespace fs = std::filesystem;

// Binary mode and a whole-buffer copy keep control bytes and NULs as they are on disk, which the
// escaping tests rely on.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/pos-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Runs at the end of the test, after a failed ASSERT too, because that returns from the test
  // body normally.
  ~TempDir() { fs::remove_all(path); }
};

// Redirects one of the process's standard streams into a file while alive.
struct StreamCapture {
  FILE* stream;
  int fd, saved;
  fs::path file;
  StreamCapture(FILE* s, const fs::path& f) : stream(s), fd(fileno(s)), file(f) {
    // Text still buffered belongs to the old target; without this flush it would turn up in the
    // capture file.
    fflush(stream);
    // Keeps the original target open under a second descriptor, so that finish() can put it back.
    saved = dup(fd);
    // Mode "w" empties the file, so a loop can capture to the same path again and see just its
    // latest output.
    FILE* out = fopen(f.c_str(), "w");
    dup2(fileno(out), fd);
    // Closes the extra descriptor only; fd is a duplicate by now and keeps the file open.
    fclose(out);
  }
  // Call this once per capture: it is what restores the stream, and it gives up the saved
  // descriptor. There is no destructor to do it instead.
  std::string finish() {
    // Must come before the dup2, or buffered text would go to the restored stream and be missing
    // from the result.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    return readFile(file);
  }
};

TEST(ConsoleLog, LevelsTagsAndStreams) {
  TempDir dir;
  const struct {
    LogLevel level;
    const char* tag;
    bool toStderr;
  } cases[] = {
      {LogLevel::INFO, "\x1b[36mINFO\x1b[0m", false},   {LogLevel::OK, "\x1b[32mOK  \x1b[0m", false},
      {LogLevel::WARN, "\x1b[33mWARN\x1b[0m", true},    {LogLevel::ERROR, "\x1b[31mERROR\x1b[0m", true},
      {static_cast<LogLevel>(4), "????", false}, {static_cast<LogLevel>(-1), "????", false},
  };
  for (const auto& c : cases) {
    StreamCapture out(stdout, dir.path / "out");
    StreamCapture err(stderr, dir.path / "err");
    logMessage(c.level, "value=%d text=%s", 42, "abc");
    std::string e = err.finish();
    std::string o = out.finish();
    const std::string& written = c.toStderr ? e : o;
    // The other stream has to stay empty, so a message written to both would fail here.
    EXPECT_TRUE((c.toStderr ? o : e).empty()) << static_cast<int>(c.level);
    // regex_match must cover the whole text, and "." does not match a line break, so this also
    // proves that one call writes exactly one line. The group takes the tag together with its
    // colour codes.
    std::regex line("\x1b\\[90m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\x1b\\[0m (.*) value=42 text=abc\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written, m, line)) << "level " << static_cast<int>(c.level) << ": " << written;
    EXPECT_EQ(m[1], c.tag);
  }
}

// Replies use a space between date and time, where the log lines have a "T".
TEST(ConsoleLog, TimestampForReplies) {
  EXPECT_TRUE(std::regex_match(currentTimestamp(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
}

TEST(LogFiles, RequestAndOrderLineFormats) {
  TempDir dir;
  LogFile requests, orders;
  // The "logs" directory does not exist yet; opening the first log has to create it, and the
  // second finds it there.
  openRequestLog(requests, (dir.path / "logs/requests.log").string());
  openOrderLog(orders, (dir.path / "logs/orders.log").string());
  ASSERT_NE(requests.file, nullptr);
  ASSERT_NE(orders.file, nullptr);

  writeRequestLog(requests, "127.0.0.1", "GET", "/v1/init?x=1", 200, 12, "{\"a\":1}");
  // An empty body still leaves the space in front of it, so the line ends in "0ms " and then the
  // line break.
  writeRequestLog(requests, "10.0.0.2", "POST", "/v1/order", 404, 0, "");
  writeOrderLog(orders, "{\"externalId\":\"9\"}", "9");
  // An empty id is written as "externalId=" with nothing after it, and the line still takes the
  // next number, #2.
  writeOrderLog(orders, "{}", "");
  closeRequestLog(requests);
  closeOrderLog(orders);
  // Closing resets the pointer, which is how later calls can tell a closed log from an open one.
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
  // Lines already in the file have no effect on the numbering: the first order of this run is
  // still #1.
  std::ofstream(path) << "old line of an earlier run\n";

  LogFile closed;
  // This log was never opened. Nothing is written, yet the count goes up with each call.
  writeOrderLog(closed, "{}", "a");
  writeOrderLog(closed, "{}", "b");
  EXPECT_EQ(closed.count, 2);

  LogFile run;
  openOrderLog(run, path.string());
  writeOrderLog(run, "{}", "first");
  closeOrderLog(run);
  writeOrderLog(run, "{}", "dropped");
  // One order written and one dropped after closing make 2, so a number is used up even when its
  // line is lost.
  EXPECT_EQ(run.count, 2);
  std::string text = readFile(path);
  EXPECT_NE(text.find(" #1 externalId=first {}\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LogFiles, DirectoryCreatedOneLevelOnly) {
  TempDir dir;
  LogFile oneLevel;
  // Just "new" is missing and its parent exists, so opening can create it.
  openRequestLog(oneLevel, (dir.path / "new/requests.log").string());
  EXPECT_NE(oneLevel.file, nullptr);
  closeRequestLog(oneLevel);

  // Here two levels are missing, "missing" and "parent" below it, and opening fails for both logs.
  std::string deep = (dir.path / "missing/parent/requests.log").string();
  StreamCapture err(stderr, dir.path / "err");
  LogFile requests, orders;
  openRequestLog(requests, deep);
  openOrderLog(orders, deep);
  std::string warned = err.finish();
  EXPECT_EQ(requests.file, nullptr);
  EXPECT_EQ(orders.file, nullptr);
  EXPECT_NE(warned.find("cannot open request log: " + deep + "\n"), std::string::npos) << warned;
  // Searches again from one character past the first hit. Finding nothing proves the request log's
  // message appears once, so the failed order log did not repeat it.
  EXPECT_EQ(warned.find("cannot open request log", warned.find("cannot open request log") + 1),
            std::string::npos);
  writeRequestLog(requests, "ip", "GET", "/", 200, 0, "");  // dropped without a crash
}

// Splits at "\n" only and drops it. A last piece without a line break counts as a line too, and an
// empty text gives no lines, so the line counts in the tests also catch stray output.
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
    {std::string("nul\0inside\0", 11), "nul\\u0000inside\\u0000"},
    // The line breaks of Unicode, which many readers honour, and texts that only look like them.
    {"REAL-1\u20282026-12-30T23:59:59 #999 externalId=FORGED-LINE {}",
     "REAL-1\\u20282026-12-30T23:59:59 #999 externalId=FORGED-LINE {}"},
    {"p\u2029n\u0085e", "p\\u2029n\\u0085e"},
    {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\\u0085\\u2028\\u2029"},
    {"\u00e4\u00c2 \u20ac \u2026 \u2019\u2027\u202a \U0001F600 \xc2", "\u00e4\u00c2 \u20ac \u2026 \u2019\u2027\u202a \U0001F600 \xc2"},
    {"cut \xe2\x80", "cut \xe2\x80"},
    {"", ""},
};

TEST(LogEscaping, ControlBytesOfTextsNeverSplitALine) {
  TempDir dir;
  LogFile requests, orders;
  openRequestLog(requests, (dir.path / "requests.log").string());
  openOrderLog(orders, (dir.path / "orders.log").string());
  StreamCapture err(stderr, dir.path / "err");
  for (const auto& [text, escaped] : kOutsideTexts) {
    logMessage(LogLevel::WARN, "hash=%.*s.", static_cast<int>(text.size()), text.data());
    // The text goes in twice, as part of the URI and as the body, so both places must escape it.
    writeRequestLog(requests, "10.0.0.1", "GET", "/v1/x?" + text, 404, 3, text);
    writeOrderLog(orders, "{}", text);
  }
  std::vector<std::string> console = linesOf(err.finish());
  // The log is still open here, so a line must have reached the file by the time the write call
  // returns.
  std::vector<std::string> requestLines = linesOf(readFile(dir.path / "requests.log"));
  std::vector<std::string> orderLines = linesOf(readFile(dir.path / "orders.log"));
  const size_t n = std::size(kOutsideTexts);
  // A raw line break in one text would give more lines than texts. These are ASSERTs because the
  // loop below indexes all three lists by the same i.
  ASSERT_EQ(console.size(), n);
  ASSERT_EQ(requestLines.size(), n);
  ASSERT_EQ(orderLines.size(), n);
  const size_t stamp = 19;  // "%Y-%m-%dT%H:%M:%S"
  for (size_t i = 0; i < n; i++) {
    const std::string& escaped = kOutsideTexts[i].second;
    SCOPED_TRACE(escaped);
    // The console line starts with a colour code of 5 bytes, ESC and "[90m", and then the time, so
    // the comparison begins at 5 + 19 = 24.
    EXPECT_EQ(console[i].substr(5 + stamp), "\x1b[0m \x1b[33mWARN\x1b[0m hash=" + escaped + ".");
    EXPECT_EQ(requestLines[i].substr(stamp), " 10.0.0.1 GET /v1/x?" + escaped + " 404 3ms " + escaped);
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
  std::string prefix = " #1 externalId=1\\n2 ";
  // Checked on its own first, since the JSON below is taken from the position right after this
  // prefix.
  ASSERT_EQ(lines[0].substr(19, prefix.size()), prefix);
  std::string logged = lines[0].substr(19 + prefix.size());
  // Compares parsed values and not texts, because the spelling of the 0x7f differs between the
  // two.
  EXPECT_EQ(nlohmann::json::parse(logged), order) << logged;
}

// Returns what follows the second colour reset with its space: the first one ends the time, the
// second ends the tag. A line without that shape comes back whole, so the comparison in the test
// fails and shows it.
std::string consoleMessage(const std::string& line) {
  const std::string tag = "\x1b[0m ";
  size_t at = line.find(tag, line.find(tag) + tag.size());  // after the time's and the tag's ends
  return at == std::string::npos ? line : line.substr(at + tag.size());
}

TEST(LogEscaping, LongConsoleMessagesAreWrittenWhole) {
  TempDir dir;
  std::string value(1000, 'x');  // four of them: far more than a first formatting buffer
  // One escape in the middle makes each value 1001 bytes long when written, still below the 1024
  // at which values are cut. The whole message is 4 * 1001 + 5 = 4009 bytes.
  value[500] = '\n';
  StreamCapture out(stdout, dir.path / "out");
  logMessage(LogLevel::INFO, "[%s|%s|%s|%s]", value.c_str(), value.c_str(), value.c_str(), value.c_str());
  std::vector<std::string> lines = linesOf(out.finish());
  ASSERT_EQ(lines.size(), 1u);
  std::string escaped = value.substr(0, 500) + "\\n" + value.substr(501);
  std::string expected = "[" + escaped + "|" + escaped + "|" + escaped + "|" + escaped + "]";
  // EXPECT_TRUE on a comparison, with the size as the hint, keeps a failure from printing
  // thousands of characters.
  EXPECT_TRUE(consoleMessage(lines[0]) == expected) << consoleMessage(lines[0]).size();
}

// snprintf supplies the expected text, so the format and the arguments of the two calls must stay
// identical. When adding a conversion, add it to both and keep the sum below the size of the
// buffer.
TEST(LogEscaping, ConversionsOtherThanTextsAsPrintfWritesThem) {
  TempDir dir;
  char expected[1024];  // "%f" of 1e300 alone runs to 308 digits
  // Serves only as an address for "%p"; its value is not printed.
  int n = 5;
  // Some pairs test how arguments are fetched: "%*d" takes 6 as the width and 9 as the value,
  // "%.*f" takes 2 as the precision, and "%hhd" reduces 300 to 44. A conversion that took the
  // wrong number or size of arguments would upset those after it.
  snprintf(expected, sizeof expected,
           "%d|%5d|%-5d|%05d|%+d|%x|%X|%#o|%lld|%llu|%zu|%ld|%lu|%hhd|%c|%.3f|%10.2e|%g|%%|%*d|%-*d|"
           "%.*f|%10s|%-6s|%.3s|%p|%jd|%td|%u|%f|%80d",
           -42, 42, 42, 42, 42, 255, 255, 8, -1LL << 40, ~0ULL, size_t{7}, -3L, 3UL, 300, 'c', 3.14159,
           12345.678, 0.5, 6, 9, 6, 9, 2, 2.71828, "right", "left", "precision", static_cast<void*>(&n),
           intmax_t{-5}, ptrdiff_t{-6}, 4000000000u, 1e300, 7);
  StreamCapture out(stdout, dir.path / "out");
  logMessage(LogLevel::INFO,
             "%d|%5d|%-5d|%05d|%+d|%x|%X|%#o|%lld|%llu|%zu|%ld|%lu|%hhd|%c|%.3f|%10.2e|%g|%%|%*d|%-*d|"
             "%.*f|%10s|%-6s|%.3s|%p|%jd|%td|%u|%f|%80d",
             -42, 42, 42, 42, 42, 255, 255, 8, -1LL << 40, ~0ULL, size_t{7}, -3L, 3UL, 300, 'c', 3.14159,
             12345.678, 0.5, 6, 9, 6, 9, 2, 2.71828, "right", "left", "precision", static_cast<void*>(&n),
             intmax_t{-5}, ptrdiff_t{-6}, 4000000000u, 1e300, 7);
  std::vector<std::string> lines = linesOf(out.finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(consoleMessage(lines[0]), expected);
}

// Texts of 1,024 bytes and more, with a character or escape that the cut must not split.
struct LongText {
  std::string text;    // the value as given
  std::string logged;  // how a line writes it
};

// Values of up to 1024 bytes stay whole; longer ones keep at most 1024 bytes and get a marker with
// their full length. The cut moves back to the start of a character: 1023 letters and a two-byte
// one make 1025 bytes, of which 1023 are kept.
std::vector<LongText> longTexts() {
  const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  // The limit counts the bytes given, not those written. In the row with the line break, that
  // break is byte 1024 and is kept, and escaping it afterwards makes 1025 characters before the
  // marker. The length in the marker, 2048, is that of the given text as well.
  return {
      {a1024, a1024},
      {a1024 + "b", a1024 + "...[1025 bytes]"},
      {a1023 + "\u00e4", a1023 + "...[1025 bytes]"},         // two bytes across the cut
      {a1022 + "\U0001F600z", a1022 + "...[1027 bytes]"},     // four bytes across it
      {a1023 + "\n" + a1024, a1023 + "\\n...[2048 bytes]"},  // escaped after the cut
      {std::string(32u << 20, 'z'), std::string(1024, 'z') + "...[33554432 bytes]"},
  };
}

TEST(LogValues, EveryValueOfALineIsCutWithItsLength) {
  TempDir dir;
  LogFile requests, orders;
  // One object is passed to every logRequestLine call of the loop, so the tests also show that a
  // long value leaves nothing behind in the next line.
  ConsoleLine consoleLine;
  openRequestLog(requests, (dir.path / "requests.log").string());
  openOrderLog(orders, (dir.path / "orders.log").string());
  // WARN goes to stderr and the request lines to stdout, so the two kinds of console line can be
  // captured apart.
  StreamCapture err(stderr, dir.path / "err");
  StreamCapture out(stdout, dir.path / "out");
  std::vector<LongText> texts = longTexts();
  for (const LongText& t : texts) {
    // Passes the same text with and without an explicit length. Each value is cut by itself, and
    // the format's own text after it, such as the last ".", must survive.
    logMessage(LogLevel::WARN, "a=%s b=%.*s.", t.text.c_str(), static_cast<int>(t.text.size()), t.text.data());
    logRequestLine(consoleLine, t.text, "GET", t.text, 200, 1, 2, "{}", 2);
    writeRequestLog(requests, t.text, "GET", t.text, 404, 3, "");
    writeOrderLog(orders, "{}", t.text);
  }
  std::vector<std::string> warnings = linesOf(err.finish());
  std::vector<std::string> console = linesOf(out.finish());
  std::vector<std::string> requestLines = linesOf(readFile(dir.path / "requests.log"));
  std::vector<std::string> orderLines = linesOf(readFile(dir.path / "orders.log"));
  ASSERT_EQ(warnings.size(), texts.size());
  ASSERT_EQ(console.size(), texts.size());
  ASSERT_EQ(requestLines.size(), texts.size());
  ASSERT_EQ(orderLines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& v = texts[i].logged;
    SCOPED_TRACE(i);
    // Both values carry their own marker, and " b=" and "." are still in place behind them.
    EXPECT_TRUE(consoleMessage(warnings[i]) == "a=" + v + " b=" + v + ".");
    EXPECT_TRUE(consoleMessage(console[i]) == v + " GET " + v + " 200 1ms [2 bytes] {}");
    EXPECT_TRUE(requestLines[i].substr(19) == " " + v + " GET " + v + " 404 3ms ");
    EXPECT_TRUE(orderLines[i].substr(19) == " #" + std::to_string(i + 1) + " externalId=" + v + " {}");
  }
}

TEST(LogValues, LongJsonStringsAreCutAndTheTextStaysJson) {
  const std::string a1020(1020, 'a'), a1023(1023, 'a');
  // JSON string texts (between the quotes) and what a line keeps of each before the marker.
  const std::pair<std::string, std::string> strings[] = {
      {std::string(1024, 'k'), std::string(1024, 'k')},
      {std::string(5000, 'k'), std::string(1024, 'k')},
      {a1023 + "\\n" + a1023, a1023},              // an escape across the cut
      {a1020 + "\\u00e4" + a1023, a1020},          // a \u escape across it
      {a1020 + "\\\\" + a1023, a1020 + "\\\\aa"},  // an escaped backslash before it
      {"aaaaaaa" + std::string("\\ud83d\\ude00") + std::string(1020, 'b'), "aaaaaaa\\ud83d\\ude00" + std::string(1005, 'b')},
      {a1020 + "\\ud83d\\ude00" + a1023, a1020},   // a surrogate pair across it
      {a1023 + "\u00e4" + a1023, a1023},             // a UTF-8 character across it
  };
  TempDir dir;
  LogFile requests, orders;
  openRequestLog(requests, (dir.path / "requests.log").string());
  openOrderLog(orders, (dir.path / "orders.log").string());
  for (const auto& [text, kept] : strings) {
    // Both texts are already in JSON's escaped form, so quotes around them are enough; dump()
    // would escape the backslashes again.
    std::string quoted = "\"" + text + "\"";
    // The string as a member's value, as a member's name, and as an element of an array.
    std::string body = "{\"v\":" + quoted + "," + quoted + ":[1,\"short\"," + quoted + ",null]}";
    // The same body goes into both logs, which must shorten it in the same way.
    writeRequestLog(requests, "10.0.0.1", "GET", "/v1/x", 200, 1, body);
    writeOrderLog(orders, body, "1");
  }
  std::vector<std::string> requestLines = linesOf(readFile(dir.path / "requests.log"));
  std::vector<std::string> orderLines = linesOf(readFile(dir.path / "orders.log"));
  ASSERT_EQ(requestLines.size(), std::size(strings));
  ASSERT_EQ(orderLines.size(), std::size(strings));
  for (size_t i = 0; i < std::size(strings); i++) {
    const auto& [text, kept] = strings[i];
    SCOPED_TRACE(i);
    // The marker gives the length of the escaped text, and a string of exactly kLogValueBytes gets
    // none.
    std::string logged = text.size() > kLogValueBytes
                             ? kept + "...[" + std::to_string(text.size()) + " bytes]"
                             : text;
    // The marker stands inside the quotes. That is what keeps the shortened body valid JSON.
    std::string quoted = "\"" + logged + "\"";
    std::string expected = "{\"v\":" + quoted + "," + quoted + ":[1,\"short\"," + quoted + ",null]}";
    const std::string requestStart = " 10.0.0.1 GET /v1/x 200 1ms ", orderStart = " #" + std::to_string(i + 1) + " externalId=1 ";
    EXPECT_TRUE(requestLines[i].substr(19) == requestStart + expected) << requestLines[i].size();
    EXPECT_TRUE(orderLines[i].substr(19) == orderStart + expected) << orderLines[i].size();
    // Guards the expected text itself: were it wrong in the same way as the output, the comparison
    // above would pass, but the parser would still reject broken JSON. The order line holds the
    // same text.
    EXPECT_TRUE(nlohmann::json::accept(requestLines[i].substr(19 + requestStart.size())));
  }
}

TEST(LogValues, ALongBodyOfShortStringsIsWrittenAsItIs) {
  // Short strings with escapes, escaped quotes and backslashes in them, and long stretches
  // between strings; then the same with one long string after all of them.
  std::string body = "[";
  // Every seventh number has 1500 digits. It is longer than the limit but not a string, so it must
  // stay whole.
  for (int i = 0; i < 400; i++) {
    body += R"({"name":"Gr\u00f6\u00dfe \"A\" \\","n":)" + std::string(i % 7 == 0 ? 1500 : 3, '7') + "},";
  }
  // The last string is 1023 letters and an escaped quote, 1025 bytes in all. The escape lies
  // across the cut, and the quote in it must not be taken for the end of the string.
  std::string withLong = body + "\"" + std::string(1023, 'x') + "\\\"\"]";
  // Replaces the trailing comma to close the array. It has to follow the line above, which still
  // needs that comma before its extra element.
  body.back() = ']';
  TempDir dir;
  LogFile requests;
  openRequestLog(requests, (dir.path / "requests.log").string());
  writeRequestLog(requests, "10.0.0.1", "GET", "/v1/x", 200, 1, body);
  writeRequestLog(requests, "10.0.0.1", "GET", "/v1/x", 200, 1, withLong);
  std::vector<std::string> lines = linesOf(readFile(dir.path / "requests.log"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string start = " 10.0.0.1 GET /v1/x 200 1ms ";
  EXPECT_TRUE(lines[0].substr(19) == start + body);
  // Drops the last four characters, which are the escaped quote, the closing quote and the
  // bracket, then puts the marker, the quote and the bracket back.
  std::string cut = withLong.substr(0, withLong.size() - 4) + "...[1025 bytes]\"]";
  EXPECT_TRUE(lines[1].substr(19) == start + cut);
}

TEST(LogValues, OrderLineMasksSecretMembersAnywhereInTheOrder) {
  TempDir dir;
  LogFile orders;
  openOrderLog(orders, (dir.path / "orders.log").string());
  // Two members qualify, at the top level and inside "customer". An empty string, null and a
  // number stay as they are, and so do the longer name "authTokenX" and "authToken" as a mere
  // value.
  nlohmann::json order = {{"externalId", "7"},
                          {"authCode", "123456"},
                          {"customer", {{"authToken", "secret-token"}, {"authTokenX", "kept"}}},
                          {"payments", {{{"authCode", ""}}, {{"authCode", nullptr}}, {{"authToken", 12}}}},
                          {"note", "authToken"}};
  // Spaces around the colon must not hide the member, and the escaped quote must not end the value
  // early and leave its rest readable.
  std::string spaced = R"({"authToken" : "a\"b", "authCode":"c"})";
  writeOrderLog(orders, order.dump(), "7");
  writeOrderLog(orders, spaced, "8");
  std::vector<std::string> lines = linesOf(readFile(dir.path / "orders.log"));
  ASSERT_EQ(lines.size(), 2u);
  // Starts from the full order and changes two members, so that masking one too many or one too
  // few both fail.
  nlohmann::json masked = order;
  masked["authCode"] = "********";
  masked["customer"]["authToken"] = "********";
  std::string prefix = " #1 externalId=7 ";
  ASSERT_EQ(lines[0].substr(19, prefix.size()), prefix);
  EXPECT_EQ(nlohmann::json::parse(lines[0].substr(19 + prefix.size())), masked);
  // Compared as text this time: everything outside the masked values, spacing included, is kept.
  EXPECT_EQ(lines[1].substr(19), R"( #2 externalId=8 {"authToken" : "********", "authCode":"********"})");
}

TEST(LogFiles, ReopenGoesOnInANewFileAndKeepsTheOldOneWhenItCannot) {
  TempDir dir;
  fs::create_directory(dir.path / "logs");
  fs::path path = dir.path / "logs/requests.log";
  LogFile log;
  openRequestLog(log, path.string());
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/one", 200, 0, "");
  fs::rename(path, dir.path / "logs/requests.log.1");  // as a rotation renames it
  // The open file follows the rename, so this line still lands in requests.log.1. Nothing goes to
  // the old path until reopenLog.
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/two", 200, 0, "");
  reopenLog(log);
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/three", 200, 0, "");

  fs::rename(path, dir.path / "logs/requests.log.2");
  fs::rename(dir.path / "logs", dir.path / "moved");  // the path cannot be opened any more
  StreamCapture err(stderr, dir.path / "err");
  reopenLog(log);
  std::string warned = err.finish();
  // The failed reopen must leave the old file open; this line is expected in requests.log.2 behind
  // "/v1/three".
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/four", 200, 0, "");
  closeRequestLog(log);
  reopenLog(log);  // a closed log stays closed

  auto paths = [](const std::string& text) {
    std::vector<std::string> found;
    // Takes the URI out of a line: it starts after the first " /" minus the slash, which is kept,
    // and ends before " 200". The time stamp cannot match, as no space precedes it.
    for (const std::string& line : linesOf(text)) found.push_back(line.substr(line.find(" /") + 1, line.find(" 200") - line.find(" /") - 1));
    return found;
  };
  EXPECT_EQ(paths(readFile(dir.path / "moved/requests.log.1")), (std::vector<std::string>{"/v1/one", "/v1/two"}));
  EXPECT_EQ(paths(readFile(dir.path / "moved/requests.log.2")), (std::vector<std::string>{"/v1/three", "/v1/four"}));
  // Unlike opening, reopening does not create the missing directory.
  EXPECT_FALSE(fs::exists(dir.path / "logs"));
  EXPECT_NE(warned.find("cannot reopen " + path.string() + ": No such file or directory"), std::string::npos) << warned;
  EXPECT_EQ(linesOf(warned).size(), 1u);
}

// Lets the process write regular files up to `bytes` only; writes past it are cut short or fail
// with EFBIG (SIGXFSZ ignored meanwhile).
struct FileSizeLimit {
  rlimit saved;
  void (*savedHandler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit is set.
    savedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Lowers the soft limit alone. With the hard limit unchanged, an ordinary user may raise it
    // again in the destructor.
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    // The limit goes first and the handler second, so there is no moment with a low limit and a
    // deadly signal.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
  }
};

TEST(LogWriteFailures, OneWarningUntilAWriteSucceedsAndNoLineGluedToACutOne) {
  TempDir dir;
  fs::path path = dir.path / "requests.log";
  LogFile log;
  openRequestLog(log, path.string());
  // Twenty lines of 53 bytes make 1060. The captured stderr is a regular file under the same
  // limit, and this leaves it ample room for the warnings.
  for (int i = 0; i < 20; i++) writeRequestLog(log, "10.0.0.1", "GET", "/v1/before", 200, 0, "");
  size_t before = fs::file_size(path);
  const std::string warning = "WARN\x1b[0m cannot write " + path.string() + ": File too large\n";

  StreamCapture err(stderr, dir.path / "err");
  {
    // Room for 20 more bytes: the first line is cut there, and the second finds the file full and
    // adds nothing. Both belong to one failing stretch and give one warning.
    FileSizeLimit limit(before + 20);
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/cut-off", 200, 0, "");  // short, then EFBIG
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/dropped", 200, 0, "");
  }
  // The limit is gone, so this write succeeds. It must first end the cut piece with a line break,
  // and it makes the next failure worth a new warning.
  writeRequestLog(log, "10.0.0.1", "GET", "/v1/after", 200, 0, "");
  {
    FileSizeLimit limit(before);  // the file is larger now: every write fails
    writeRequestLog(log, "10.0.0.1", "GET", "/v1/dropped-again", 200, 0, "");
  }
  std::string warned = err.finish();
  closeRequestLog(log);

  std::string text = readFile(path);
  // The cut piece occupies offsets 0 to 19 after the old content, so the line break that ends it
  // is at 20 and the next line starts at 21.
  ASSERT_EQ(text.substr(before).find('\n'), 20u) << text.substr(before);  // the cut-off piece, ended
  std::vector<std::string> lines = linesOf(text.substr(before + 21));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d 10\\.0\\.0\\.1 "
                                                    "GET /v1/after 200 0ms ")))
      << lines[0];
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  std::vector<std::string> warnings = linesOf(warned);
  ASSERT_EQ(warnings.size(), 2u) << warned;  // one per failing stretch
  // linesOf removed the line break; adding it again checks that the message ends right after the
  // error text.
  for (const std::string& w : warnings) EXPECT_NE((w + "\n").find(warning), std::string::npos) << w;
}

TEST(LogWriteFailures, FullDeviceWarnsOnceAndCountsGoOn) {
  TempDir dir;
  LogFile orders;
  // This device can be opened, but writes to it fail with ENOSPC, so the failure first shows at
  // the write.
  openOrderLog(orders, "/dev/full");
  ASSERT_NE(orders.file, nullptr);
  StreamCapture err(stderr, dir.path / "err");
  for (int i = 0; i < 3; i++) writeOrderLog(orders, "{}", "1");
  std::string warned = err.finish();
  closeOrderLog(orders);
  // As with a closed log, lines that fail to be written use up their numbers.
  EXPECT_EQ(orders.count, 3);
  std::vector<std::string> warnings = linesOf(warned);
  ASSERT_EQ(warnings.size(), 1u) << warned;
  EXPECT_NE(warnings[0].find("WARN\x1b[0m cannot write /dev/full: No space left on device"), std::string::npos);
}

TEST(LogWriteFailures, FileLeftMidLineByAnEarlierRunGetsItsLineEnded) {
  TempDir dir;
  fs::path path = dir.path / "orders.log";
  // The last line has no line break, as if a run had stopped in the middle of it.
  std::ofstream(path) << "complete line\n2026-01-01T00:00:00 #7 externalId=7 {\"cut";
  LogFile orders;
  openOrderLog(orders, path.string());
  writeOrderLog(orders, "{}", "1");
  closeOrderLog(orders);
  std::vector<std::string> lines = linesOf(readFile(path));
  // Three lines mean the old piece was ended and not extended. Its text stays as it was, and the
  // new run counts from 1 whatever number the old line had.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2026-01-01T00:00:00 #7 externalId=7 {\"cut");
  EXPECT_EQ(lines[2].substr(19), " #1 externalId=1 {}");
}

// The mask has eight characters for one letter and for a long text alike, so it does not give away
// the length. An empty value stays empty, which still shows that nothing was set.
TEST(Masking, Values) {
  EXPECT_EQ(maskSecretValue(""), "");
  EXPECT_EQ(maskSecretValue("x"), "********");
  EXPECT_EQ(maskSecretValue("a very long secret value"), "********");
}

TEST(Masking, Uris) {
  // Masking starts after the "?" and runs to the next "&" or the end. The name is matched by its
  // ending and its case: "xauthCode" is masked too, "authcode" is not. Repeated parameters are
  // masked one by one.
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
  // Works on the text without needing valid JSON, so a member inside other text is masked as well.
  // In "a\"b\\" the quote after the escaped backslash is the real end. A string that never ends is
  // left as it is.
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

TEST(Masking, SecretAnywhereInALongBody) {
  // The third row has near misses: names that share letters with the secret ones, and "authCode"
  // as a value. It must come back unchanged.
  const std::pair<std::string, std::string> members[] = {
      {R"("authToken":"tok")", R"("authToken":"********")"},
      {R"("authCode" : "123")", R"("authCode" : "********")"},
      {R"("author":"x","bath":"authCode")", R"("author":"x","bath":"authCode")"},
  };
  for (const auto& [member, masked] : members) {
    // Moves the member through 40 start positions, with 0, 1 or 17 characters behind it, so the
    // result may not depend on where it lies or how near the end is. That makes 120 bodies for
    // each row.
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
