#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

LogFile requestLog;
LogFile orderLog;

namespace {

constexpr size_t kKeptCapacity = 4u << 20;

// Lines are built in strings kept per thread, so that writing a line allocates nothing once
// they have grown to the size of the lines written. One grown past this for a huge line is given
// back after it.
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

// Whether one of the eight bytes is below 0x20 or is 0x7F. The subtract-and-mask tests are exact
// for the word as a whole, which is all the scan below needs.
bool hasControlByte(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  uint64_t del = word ^ (ones * 0x7f);
  return ((((word - ones * 0x20) & ~word) | ((del - ones) & ~del)) & highs) != 0;
}

// Index of the first control byte of p[0, n), or n.
size_t findControl(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    if (hasControlByte(word)) break;
  }
  for (; i < n; i++) {
    if (isControl(static_cast<unsigned char>(p[i]))) return i;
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

// The one way outside text goes into a line: control bytes escaped. With endAtNul the text ends
// at its first NUL byte, as a "%s" argument would.
void appendEscaped(std::string& out, const char* p, size_t n, bool endAtNul) {
  while (n > 0) {
    size_t clean = findControl(p, n);
    out.append(p, clean);
    if (clean == n || (endAtNul && p[clean] == '\0')) return;
    appendEscape(out, static_cast<unsigned char>(p[clean]));
    p += clean + 1;
    n -= clean + 1;
  }
}

void appendText(std::string& out, const std::string& text) {
  appendEscaped(out, text.data(), text.size(), true);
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

// The local time of console and log lines, "%Y-%m-%dT%H:%M:%S", formatted once per second of
// the clock.
std::string_view lineTime() {
  thread_local time_t second = -1;
  thread_local char text[32] = {};
  thread_local size_t size = 0;
  time_t now = time(nullptr);
  if (now != second) {
    struct tm local;
    localtime_r(&now, &local);
    size = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    second = now;
  }
  return {text, size};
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
  logMessage(WARN, "cannot write %s: %s", log.path.c_str(), reason.c_str());
}

// One buffer for the line of either log file, another for console lines: a console WARN about a
// log file is written while that file's line is still in its buffer.
thread_local std::string fileLine;
thread_local std::string consoleLine;
thread_local std::string escapedMessage;

// Starts a log-file line in the thread's buffer: byte 0 is held back for writeLine, then the time.
std::string& startFileLine() {
  std::string& line = fileLine;
  line.assign(1, '\n');
  line.append(lineTime());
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
  if (!log.file && warnOnFailure) logMessage(WARN, "cannot open request log: %s", path.c_str());
}

void closeLog(LogFile& log) {
  if (log.file) fclose(log.file);
  log.file = nullptr;
}

}  // namespace

namespace {

// The console line's prefix for the level, in the thread's console buffer; `fd` is its stream.
std::string& startConsoleLine(int level, int& fd) {
  fd = STDOUT_FILENO;
  std::string_view tag = "????";
  switch (level) {
    case INFO: tag = "\x1b[36mINFO\x1b[0m"; break;
    case OK: tag = "\x1b[32mOK  \x1b[0m"; break;
    case WARN: tag = "\x1b[33mWARN\x1b[0m"; fd = STDERR_FILENO; break;
    case ERROR: tag = "\x1b[31mERROR\x1b[0m"; fd = STDERR_FILENO; break;
    default: break;
  }
  std::string& line = consoleLine;
  line.clear();
  line.append("\x1b[90m");
  line.append(lineTime());
  line.append("\x1b[0m ");
  line.append(tag);
  line.push_back(' ');
  return line;
}

void finishConsoleLine(int fd, std::string& line) {
  line.push_back('\n');
  int error = 0;
  writeAll(fd, line.data(), line.size(), error);  // a console that cannot be written is not reported
  keepSmall(line);
}

}  // namespace

void logMessage(int level, const char* format, ...) {
  int fd;
  std::string& line = startConsoleLine(level, fd);

  // Formats straight into the line; a message longer than the room left is formatted again.
  size_t messageStart = line.size();
  line.resize(messageStart + 512);
  size_t room = line.size() - messageStart;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int formatted = vsnprintf(line.data() + messageStart, room, format, args);
  va_end(args);
  size_t length = formatted > 0 ? static_cast<size_t>(formatted) : 0;
  if (length >= room) {
    line.resize(messageStart + length + 1);
    vsnprintf(line.data() + messageStart, length + 1, format, again);
  }
  va_end(again);
  line.resize(messageStart + length);

  if (findControl(line.data() + messageStart, length) != length) {
    std::string& escaped = escapedMessage;
    escaped.clear();
    appendEscaped(escaped, line.data() + messageStart, length, false);
    line.resize(messageStart);
    line += escaped;
    keepSmall(escaped);
  }
  finishConsoleLine(fd, line);
}

void logRequestLine(const std::string& ip, const std::string& method, const std::string& uri,
                    int status, int ms, size_t bodyBytes, const char* preview,
                    size_t previewLength) {
  int fd;
  std::string& line = startConsoleLine(INFO, fd);
  appendRequestFields(line, ip, method, uri, status, ms);
  if (preview) {
    line.append(" [", 2);
    appendInt(line, bodyBytes);
    line.append(" bytes] ", 8);
    appendEscaped(line, preview, previewLength, true);
  }
  finishConsoleLine(fd, line);
}

std::string currentTimestamp() {
  std::string text(lineTime());
  if (text.size() > 10) text[10] = ' ';  // the same time with a blank for the "T"
  return text;
}

void openRequestLog(LogFile& log, const std::string& path) { openLog(log, path, true); }
void openOrderLog(LogFile& log, const std::string& path) { openLog(log, path, false); }
void closeRequestLog(LogFile& log) { closeLog(log); }
void closeOrderLog(LogFile& log) { closeLog(log); }

void writeRequestLog(LogFile& log, const std::string& ip, const std::string& method,
                     const std::string& uri, int status, int ms, const std::string& body) {
  if (!log.file) return;
  std::string& line = startFileLine();
  line.push_back(' ');
  appendRequestFields(line, ip, method, uri, status, ms);
  line.push_back(' ');
  appendText(line, body);
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    writeLine(log, line);
  }
  keepSmall(line);
}

void writeOrderLog(LogFile& log, const std::string& orderJson, const std::string& externalId) {
  std::lock_guard<std::mutex> lock(log.mutex);
  log.count++;
  if (!log.file) return;
  std::string& line = startFileLine();
  line.append(" #", 2);
  appendInt(line, log.count);
  line.append(" externalId=", 12);
  appendText(line, externalId);
  line.push_back(' ');
  appendText(line, orderJson);
  line.push_back('\n');
  writeLine(log, line);
  keepSmall(line);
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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index just past the closing quote of the string that opens at `open`, or npos. A quote is
// the closing one when an even number of backslashes stands right before it.
size_t stringEnd(const std::string& s, size_t open) {
  size_t i = open + 1;
  while (i < s.size()) {
    const void* found = memchr(s.data() + i, '"', s.size() - i);
    if (!found) return std::string::npos;
    size_t quote = static_cast<size_t>(static_cast<const char*>(found) - s.data());
    size_t backslashes = 0;
    while (quote - backslashes > open + 1 && s[quote - backslashes - 1] == '\\') backslashes++;
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return std::string::npos;
}

bool isSecretName(const char* name, size_t size) {
  return std::string_view(name, size) == "authToken" || std::string_view(name, size) == "authCode";
}

bool startsWithSecretName(std::string_view text) {
  return text.starts_with("authToken\"") || text.starts_with("authCode\"");
}

// Whether a secret member name with its closing quote is anywhere in the body; a body without
// one comes out of the scan unchanged. Sixteen positions at a time are tested for an 'a' with an
// 'h' three bytes on (the "auth" both names start with), and only such places are compared.
bool mayHoldSecretName(const std::string& body) {
  typedef char Bytes16 __attribute__((vector_size(16)));
  const char* p = body.data();
  size_t n = body.size();
  size_t i = 0;
  for (; i + 16 + 3 <= n; i += 16) {
    Bytes16 first, fourth;
    memcpy(&first, p + i, 16);
    memcpy(&fourth, p + i + 3, 16);
    Bytes16 both = (first == 'a') & (fourth == 'h');
    uint64_t halves[2];
    memcpy(halves, &both, 16);
    if ((halves[0] | halves[1]) == 0) continue;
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
    size_t j = i;
    while (j < body.size() && isJsonSpace(body[j])) j++;
    if (j >= body.size() || body[j] != ':') continue;
    j++;
    while (j < body.size() && isJsonSpace(body[j])) j++;
    if (j >= body.size() || body[j] != '"') continue;
    size_t valueEnd = stringEnd(body, j);
    if (valueEnd == std::string::npos) continue;
    out.append(body, i, j + 1 - i);
    out += maskSecretValue(body.substr(j + 1, valueEnd - j - 2));
    out += '"';
    i = valueEnd;
  }
  return out;
}
