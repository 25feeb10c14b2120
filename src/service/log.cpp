#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "service/numbers.h"

namespace pos {

namespace {

constexpr size_t kKeptCapacity = 4u << 20;
constexpr size_t kConsoleLineBytes = 256;  // room for most console lines at once

// A log file's lines, and the request lines of the console, are built in a string their writer
// keeps, so that writing a line allocates nothing once it has grown to the size of the lines
// written. One grown past this for a huge line is given back after it.
void keepSmall(std::string& line) {
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

template <typename Integer>
void appendInt(std::string& line, Integer value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, value);
  line.append(text, static_cast<size_t>(result.ptr - text));
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether a byte may begin what a line escapes: a control byte, or 0xC2 or 0xE2, the first bytes
// of NEL (U+0085) and of the line and paragraph separators (U+2028, U+2029) in UTF-8.
bool mayStartEscape(unsigned char c) { return isControl(c) || c == 0xc2 || c == 0xe2; }

// Sixteen bytes compared at once; a comparison gives 0xFF in each byte where it holds.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 bytes;
  memcpy(&bytes, p, 16);
  return bytes;
}

template <typename Mask>
bool anyByte(Mask mask) {
  uint64_t halves[2];
  memcpy(halves, &mask, 16);
  return (halves[0] | halves[1]) != 0;
}

// Index of the first byte of p[0, n) that may begin an escape, or n.
size_t findEscapeStart(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 b = load16(p + i);
    if (anyByte((b < 0x20) | (b == 0x7f) | (b == 0xc2) | (b == 0xe2))) break;
  }
  for (; i < n; i++) {
    if (mayStartEscape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: break;
  }
  static const char digits[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
  out.append(escape, sizeof escape);
}

// Appends what begins at p (a byte mayStartEscape accepts), escaped when it is a control byte or
// one of the three line breaks of Unicode; the number of bytes used.
size_t appendEscapeAt(std::string& out, const char* p, size_t n) {
  auto byte = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
  if (isControl(byte(0))) {
    appendEscape(out, byte(0));
    return 1;
  }
  if (byte(0) == 0xc2 && n >= 2 && byte(1) == 0x85) {
    out.append("\\u0085", 6);
    return 2;
  }
  if (byte(0) == 0xe2 && n >= 3 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) {
    out.append(byte(2) == 0xa8 ? "\\u2028" : "\\u2029", 6);
    return 3;
  }
  out.push_back(p[0]);
  return 1;
}

// The one way outside text goes into a line: control bytes (NUL included) and the line breaks
// of Unicode escaped, everything else as it is.
void appendEscaped(std::string& out, const char* p, size_t n) {
  while (n > 0) {
    size_t clean = findEscapeStart(p, n);
    out.append(p, clean);
    if (clean == n) return;
    size_t used = appendEscapeAt(out, p + clean, n - clean);
    p += clean + used;
    n -= clean + used;
  }
}

// The length of p[0, n) cut to at most `limit` bytes without splitting a UTF-8 character.
size_t utf8Cut(const char* p, size_t n, size_t limit) {
  if (n <= limit) return n;
  size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xc0) == 0x80; back++)
    cut--;
  return cut;
}

void appendCutMarker(std::string& out, size_t fullLength) {
  out.append("...[", 4);
  appendInt(out, fullLength);
  out.append(" bytes]", 7);
}

// One value of a line: escaped, and cut after kLogValueBytes with the marker of its length.
void appendValue(std::string& out, const char* p, size_t n) {
  size_t kept = utf8Cut(p, n, kLogValueBytes);
  appendEscaped(out, p, kept);
  if (kept < n) appendCutMarker(out, n);
}

void appendText(std::string& out, const std::string& text) { appendValue(out, text.data(), text.size()); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index just past the closing quote of the string that opens at `open`, or npos.
size_t stringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); i++) {
    if (s[i] == '\\') i++;
    else if (s[i] == '"') return i + 1;
  }
  return std::string::npos;
}

bool isSecretName(const char* name, size_t size) {
  return std::string_view(name, size) == "authToken" || std::string_view(name, size) == "authCode";
}

// After a member name that ends at nameEnd: where its value opens when the value is a whole
// string (blanks and the colon between them), else npos.
size_t stringValueOpen(std::string_view s, size_t nameEnd) {
  size_t j = nameEnd;
  while (j < s.size() && isJsonSpace(s[j])) j++;
  if (j >= s.size() || s[j] != ':') return std::string::npos;
  j++;
  while (j < s.size() && isJsonSpace(s[j])) j++;
  if (j >= s.size() || s[j] != '"' || stringEnd(s, j) == std::string::npos) return std::string::npos;
  return j;
}

// The length of a JSON string's text (between its quotes) cut to at most `limit` bytes without
// splitting an escape sequence, a surrogate pair of escapes or a UTF-8 character.
size_t jsonStringCut(const char* p, size_t n, size_t limit) {
  auto isHighSurrogate = [p](size_t i) {  // the escape at i is of D800 to DBFF
    return (p[i + 2] == 'd' || p[i + 2] == 'D') && strchr("89abAB", p[i + 3]) && p[i + 3];
  };
  size_t i = 0;
  while (i < n) {
    size_t step = 1;
    if (p[i] == '\\') {
      step = 2;
      if (i + 6 <= n && p[i + 1] == 'u') {
        step = 6;
        if (isHighSurrogate(i) && i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u') step = 12;
      }
    }
    if (i + step > limit) break;
    i += step;
  }
  return utf8Cut(p, n, i);
}

// False when no string of the text can be longer than kLogValueBytes. A string runs from a quote
// to the next one that no backslash escapes, so a longer one leaves more than kLogValueBytes
// bytes without such a quote, and those hold at least kQuietBlocks whole blocks of sixteen bytes
// in a row. A block counts as holding such a quote when it holds a quote and no backslash is in
// it or just before it; a block with a backslash counts as without one, which at worst sends a
// text without long strings through the exact scan of appendJsonValues.
bool mayHoldLongString(std::string_view text) {
  constexpr size_t kQuietBlocks = (kLogValueBytes + 1 - 2 * 15) / 16;
  const char* p = text.data();
  size_t n = text.size();
  if (n <= kLogValueBytes + 1) return false;
  size_t quiet = 0;  // blocks in a row without a quote that surely opens or ends a string
  for (size_t i = 0; i + 16 <= n; i += 16) {
    Bytes16 b = load16(p + i);
    bool boundary = anyByte(b == '"') && !anyByte(b == '\\') && (i == 0 || p[i - 1] != '\\');
    quiet = boundary ? 0 : quiet + 1;
    if (quiet >= kQuietBlocks) return true;
  }
  return false;
}

// JSON text in a line, escaped like any text of it: each string longer than kLogValueBytes is cut
// inside its quotes with the marker of its length, so that the text stays JSON; with
// maskSecrets the string values of the members authToken and authCode are masked as
// maskBodySecrets masks them. Text that is not JSON is scanned the same way.
void appendJsonValues(std::string& out, std::string_view text, bool maskSecrets) {
  if (!maskSecrets && !mayHoldLongString(text)) {
    appendEscaped(out, text.data(), text.size());
    return;
  }
  const char* p = text.data();
  size_t n = text.size();
  size_t done = 0;                         // bytes of the text appended so far
  size_t maskedOpen = std::string::npos;  // where the string value of a secret member opens
  size_t pos = 0;
  while (pos < n) {
    const void* found = memchr(p + pos, '"', n - pos);
    if (!found) break;
    size_t open = static_cast<size_t>(static_cast<const char*>(found) - p);
    size_t end = stringEnd(text, open);
    size_t close = end == std::string::npos ? n : end - 1;  // the closing quote
    size_t length = close - open - 1;
    if (open == maskedOpen) {
      appendEscaped(out, p + done, open + 1 - done);
      if (length > 0) out.append("********", 8);
      done = close;
    } else if (length > kLogValueBytes) {
      size_t kept = jsonStringCut(p + open + 1, length, kLogValueBytes);
      appendEscaped(out, p + done, open + 1 + kept - done);
      appendCutMarker(out, length);
      done = close;
    }
    if (end == std::string::npos) break;
    maskedOpen = std::string::npos;
    if (maskSecrets && isSecretName(p + open + 1, length)) maskedOpen = stringValueOpen(text, end);
    pos = end;
  }
  appendEscaped(out, p + done, n - done);
}

// "<ip> <method> <uri> <status> <ms>ms", the part both lines of a request share.
void appendRequestFields(std::string& line, const std::string& ip, const std::string& method,
                         const std::string& uri, int status, int ms) {
  appendText(line, ip);
  line.push_back(' ');
  appendText(line, method);
  line.push_back(' ');
  appendText(line, uri);
  line.push_back(' ');
  appendInt(line, status);
  line.push_back(' ');
  appendInt(line, ms);
  line.append("ms", 2);
}

// The local time of console and log lines, "%Y-%m-%dT%H:%M:%S", formatted anew only when the
// clock's second differs from the one the text holds.
std::string_view lineTime(LineClock& clock) {
  time_t now = time(nullptr);
  if (now != clock.second) {
    struct tm local;
    localtime_r(&now, &local);
    clock.size = strftime(clock.text, sizeof clock.text, "%Y-%m-%dT%H:%M:%S", &local);
    clock.second = now;
  }
  return {clock.text, clock.size};
}

// Writes the bytes, going on after a short write; the number written. `error` is the errno of
// the write that failed, or 0 when one wrote nothing.
size_t writeAll(int fd, const char* p, size_t n, int& error) {
  size_t done = 0;
  error = 0;
  while (done < n) {
    ssize_t written = write(fd, p + done, n - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      error = written < 0 ? errno : 0;
      break;
    }
  }
  return done;
}

// Writes one log-file line that starts at byte 1 of the buffer (byte 0 is held back for this);
// called under the log's mutex.
void writeLine(LogFile& log, std::string& line) {
  // Byte 0 is the line feed that ends a line cut off before.
  const char* start = line.data() + (log.midLine ? 0 : 1);
  size_t size = static_cast<size_t>(line.data() + line.size() - start);
  int error = 0;
  size_t done = writeAll(fileno(log.file), start, size, error);
  if (done > 0) log.midLine = start[done - 1] != '\n';
  if (done == size) {
    log.failing = false;
    return;
  }
  if (log.failing) return;
  log.failing = true;
  std::string reason = error ? std::generic_category().message(error) : std::string("nothing written");
  logMessage(LogLevel::WARN, "cannot write %s: %s", log.path.c_str(), reason.c_str());
}

// Starts a line in the log file's buffer, under its mutex: byte 0 is held back for writeLine, then
// the time. A console WARN about the file is built apart, while the file's line is in its buffer.
std::string& startFileLine(LogFile& log) {
  std::string& line = log.line;
  line.assign(1, '\n');
  line.append(lineTime(log.clock));
  return line;
}

// Whether the file holds a last line without its line feed, as a run that ended on a full disk
// can leave it; the next line then starts on a line of its own.
bool endsMidLine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char last = '\n';
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      pread(fd, &last, 1, st.st_size - 1) != 1) {
    last = '\n';
  }
  close(fd);
  return last != '\n';
}

// Creates the directory part of the path (one level only); failures show at fopen.
void makeParentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string dir = path.substr(0, slash);
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
}

void openLog(LogFile& log, const std::string& path, bool warnOnFailure) {
  makeParentDirectory(path);
  log.file = fopen(path.c_str(), "a");
  log.path = path;
  log.failing = false;
  log.midLine = log.file && endsMidLine(path);
  if (!log.file && warnOnFailure) logMessage(LogLevel::WARN, "cannot open request log: %s", path.c_str());
}

void closeLog(LogFile& log) {
  if (log.file) fclose(log.file);
  log.file = nullptr;
}

}  // namespace

namespace {

// Starts a console line with the prefix for the level; `fd` is its stream.
void startConsoleLine(std::string& line, LineClock& clock, LogLevel level, int& fd) {
  fd = STDOUT_FILENO;
  std::string_view tag = "????";
  switch (level) {
    case LogLevel::INFO: tag = "\x1b[36mINFO\x1b[0m"; break;
    case LogLevel::OK: tag = "\x1b[32mOK  \x1b[0m"; break;
    case LogLevel::WARN: tag = "\x1b[33mWARN\x1b[0m"; fd = STDERR_FILENO; break;
    case LogLevel::ERROR: tag = "\x1b[31mERROR\x1b[0m"; fd = STDERR_FILENO; break;
    default: break;
  }
  line.clear();
  line.append("\x1b[90m");
  line.append(lineTime(clock));
  line.append("\x1b[0m ");
  line.append(tag);
  line.push_back(' ');
}

void finishConsoleLine(int fd, std::string& line) {
  line.push_back('\n');
  int error = 0;
  writeAll(fd, line.data(), line.size(), error);  // a console that cannot be written is not reported
}

// The message of a console line, appended: the format's own text, and each argument as printf
// would write it, except that a "%s" argument is a value of the line (appendValue) and a "%.*s"
// one is exactly that many bytes, NUL bytes included.
void appendMessage(std::string& out, const char* format, va_list args) {
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      const char* next = strchr(f, '%');
      size_t n = next ? static_cast<size_t>(next - f) : strlen(f);
      appendEscaped(out, f, n);
      f += n;
      continue;
    }
    const char* spec = f++;
    if (*f == '%') {
      out.push_back('%');
      f++;
      continue;
    }
    std::string own = "%";  // the conversion with width and precision as numbers
    bool left = false;
    while (*f && strchr("-+ #0'", *f)) {
      left = left || *f == '-';
      own.push_back(*f++);
    }
    bool flagged = own.size() > 1;
    long width = -1;
    if (*f == '*') {
      width = va_arg(args, int);
      f++;
      if (width < 0) {
        left = true;
        own.push_back('-');
        width = -width;
      }
    } else if (*f >= '0' && *f <= '9') {
      width = strtol(f, const_cast<char**>(&f), 10);
    }
    long precision = -1;
    bool exactText = false;  // "%.*s"
    if (*f == '.') {
      f++;
      if (*f == '*') {
        precision = va_arg(args, int);
        exactText = true;
        f++;
      } else {
        precision = strtol(f, const_cast<char**>(&f), 10);
      }
    }
    const char* lengthStart = f;
    while (*f && strchr("hlLqjzt", *f)) f++;
    std::string_view length(lengthStart, static_cast<size_t>(f - lengthStart));
    char conversion = *f;
    if (conversion == '\0') {
      appendEscaped(out, spec, static_cast<size_t>(f - spec));
      break;
    }
    f++;

    size_t start = out.size();
    if (conversion == 's') {
      const char* text = va_arg(args, const char*);
      if (!text) text = "(null)";
      size_t n = precision < 0 ? strlen(text)
                 : exactText   ? static_cast<size_t>(precision)
                               : strnlen(text, static_cast<size_t>(precision));
      appendValue(out, text, n);
      if (width > 0 && out.size() - start < static_cast<size_t>(width)) {
        size_t pad = static_cast<size_t>(width) - (out.size() - start);
        if (left) out.append(pad, ' ');
        else out.insert(start, pad, ' ');
      }
      continue;
    }

    if (width >= 0) own += std::to_string(width);
    if (precision >= 0) own += "." + std::to_string(precision);
    own.append(length).push_back(conversion);
    // A plain decimal conversion, the common case, is written without snprintf.
    bool plainDecimal = !flagged && width < 0 && precision < 0 && length != "h" &&
                        length != "hh" && (conversion == 'd' || conversion == 'i' || conversion == 'u');
    auto put = [&](auto value) {
      if constexpr (std::is_integral_v<decltype(value)>) {
        if (plainDecimal) {
          appendInt(out, value);
          return;
        }
      }
      std::string text = formatText(own.c_str(), value);
      appendEscaped(out, text.data(), text.size());
    };
    bool isLongLong = length == "ll" || length == "q";
    switch (conversion) {
      case 'd':
      case 'i':
        if (isLongLong) put(va_arg(args, long long));
        else if (length == "l") put(va_arg(args, long));
        else if (length == "z") put(va_arg(args, ssize_t));
        else if (length == "j") put(va_arg(args, intmax_t));
        else if (length == "t") put(va_arg(args, ptrdiff_t));
        else put(va_arg(args, int));  // hh and h arrive promoted to int
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (isLongLong) put(va_arg(args, unsigned long long));
        else if (length == "l") put(va_arg(args, unsigned long));
        else if (length == "z") put(va_arg(args, size_t));
        else if (length == "j") put(va_arg(args, uintmax_t));
        else if (length == "t") put(va_arg(args, ptrdiff_t));
        else put(va_arg(args, unsigned));
        break;
      case 'c': put(va_arg(args, int)); break;
      case 'p': put(va_arg(args, void*)); break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == "L") put(va_arg(args, long double));
        else put(va_arg(args, double));
        break;
      default:  // not a conversion the format check lets through: written as it stands
        appendEscaped(out, spec, static_cast<size_t>(f - spec));
        break;
    }
  }
}

}  // namespace


void logMessage(LogLevel level, const char* format, ...) {
  int fd;
  std::string line;
  line.reserve(kConsoleLineBytes);
  LineClock clock;
  startConsoleLine(line, clock, level, fd);
  va_list args;
  va_start(args, format);
  appendMessage(line, format, args);
  va_end(args);
  finishConsoleLine(fd, line);
}

void logRequestLine(ConsoleLine& console, const std::string& ip, const std::string& method, const std::string& uri,
                    int status, int ms, size_t bodyBytes, const char* preview,
                    size_t previewLength) {
  int fd;
  std::string& line = console.text;
  startConsoleLine(line, console.clock, LogLevel::INFO, fd);
  appendRequestFields(line, ip, method, uri, status, ms);
  if (preview) {
    line.append(" [", 2);
    appendInt(line, bodyBytes);
    line.append(" bytes] ", 8);
    appendEscaped(line, preview, previewLength);
  }
  finishConsoleLine(fd, line);
}

std::string currentTimestamp(LineClock& clock) {
  std::string text(lineTime(clock));
  if (text.size() > 10) text[10] = ' ';  // the same time with a blank for the "T"
  return text;
}

std::string currentTimestamp() {
  LineClock clock;
  return currentTimestamp(clock);
}

void openRequestLog(LogFile& log, const std::string& path) { openLog(log, path, true); }
void openOrderLog(LogFile& log, const std::string& path) { openLog(log, path, false); }
void closeRequestLog(LogFile& log) { closeLog(log); }
void closeOrderLog(LogFile& log) { closeLog(log); }

void reopenLog(LogFile& log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  if (!log.file) return;
  FILE* fresh = fopen(log.path.c_str(), "a");
  if (!fresh) {
    int error = errno;
    logMessage(LogLevel::WARN, "cannot reopen %s: %s; writing on to the file open before", log.path.c_str(),
               std::generic_category().message(error).c_str());
    return;
  }
  fclose(log.file);
  log.file = fresh;
  log.failing = false;
  log.midLine = endsMidLine(log.path);
}

void writeRequestLog(LogFile& log, const std::string& ip, const std::string& method,
                     const std::string& uri, int status, int ms, const std::string& body) {
  std::lock_guard<std::mutex> lock(log.mutex);
  if (!log.file) return;
  std::string& line = startFileLine(log);
  line.push_back(' ');
  appendRequestFields(line, ip, method, uri, status, ms);
  line.push_back(' ');
  appendJsonValues(line, body, false);
  line.push_back('\n');
  writeLine(log, line);
  keepSmall(line);
}

void writeOrderLog(LogFile& log, const std::string& orderJson, const std::string& externalId) {
  std::lock_guard<std::mutex> lock(log.mutex);
  log.count++;
  if (!log.file) return;
  std::string& line = startFileLine(log);
  line.append(" #", 2);
  appendInt(line, log.count);
  line.append(" externalId=", 12);
  appendText(line, externalId);
  line.push_back(' ');
  appendJsonValues(line, orderJson, true);
  line.push_back('\n');
  writeLine(log, line);
  keepSmall(line);
}

void writeOrderDocumentLog(LogFile& log, const nlohmann::json& order, const std::string& externalId) {
  writeOrderLog(log, order.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), externalId);
}

std::string maskSecretValue(const std::string& value) {
  return value.empty() ? value : std::string("********");
}

std::string maskUriSecrets(const std::string& uri) {
  size_t q = uri.find('?');
  if (q == std::string::npos) return uri;
  static const std::string key = "authCode=";
  if (uri.find(key, q + 1) == std::string::npos) return uri;
  std::string out = uri.substr(0, q + 1);
  size_t pos = q + 1;
  while (true) {
    size_t hit = uri.find(key, pos);
    if (hit == std::string::npos) break;
    size_t valueStart = hit + key.size();
    size_t valueEnd = uri.find('&', valueStart);
    if (valueEnd == std::string::npos) valueEnd = uri.size();
    out.append(uri, pos, valueStart - pos);
    out += maskSecretValue(uri.substr(valueStart, valueEnd - valueStart));
    pos = valueEnd;
  }
  out.append(uri, pos, std::string::npos);
  return out;
}

namespace {

bool startsWithSecretName(std::string_view text) {
  return text.starts_with("authToken\"") || text.starts_with("authCode\"");
}

// Whether a secret member name with its closing quote is anywhere in the body; a body without
// one comes out of the scan unchanged. Sixteen positions at a time are tested for an 'a' with an
// 'h' three bytes on (the "auth" both names start with), and only such places are compared.
bool mayHoldSecretName(const std::string& body) {
  const char* p = body.data();
  size_t n = body.size();
  size_t i = 0;
  for (; i + 16 + 3 <= n; i += 16) {
    if (!anyByte((load16(p + i) == 'a') & (load16(p + i + 3) == 'h'))) continue;
    for (size_t k = i; k < i + 16; k++) {
      if (startsWithSecretName(std::string_view(p + k, n - k))) return true;
    }
  }
  for (; i < n; i++) {
    if (startsWithSecretName(std::string_view(p + i, n - i))) return true;
  }
  return false;
}

}  // namespace

bool bodyMayHoldSecrets(const std::string& body) { return mayHoldSecretName(body); }

std::string maskBodySecrets(const std::string& body) {
  if (!mayHoldSecretName(body)) return body;
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      size_t quote = body.find('"', i);
      if (quote == std::string::npos) quote = body.size();
      out.append(body, i, quote - i);
      i = quote;
      continue;
    }
    size_t end = stringEnd(body, i);
    if (end == std::string::npos) {
      out.append(body, i, std::string::npos);
      break;
    }
    bool secret = isSecretName(body.data() + i + 1, end - i - 2);
    out.append(body, i, end - i);
    i = end;
    if (!secret) continue;

    // A secret member name: mask its value when it is a string.
    size_t j = stringValueOpen(body, i);
    if (j == std::string::npos) continue;
    size_t valueEnd = stringEnd(body, j);
    out.append(body, i, j + 1 - i);
    out += maskSecretValue(body.substr(j + 1, valueEnd - j - 2));
    out += '"';
    i = valueEnd;
  }
  return out;
}

}  // namespace pos
