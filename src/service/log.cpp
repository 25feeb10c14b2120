#include "service/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <ctime>

LogFile requestLog;
LogFile orderLog;

namespace {

std::string localTime(const char* format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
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
  if (!log.file && warnOnFailure) logMessage(WARN, "cannot open request log: %s", path.c_str());
}

void closeLog(LogFile& log) {
  if (log.file) fclose(log.file);
  log.file = nullptr;
}

}  // namespace

void logMessage(int level, const char* format, ...) {
  FILE* stream = stdout;
  const char* tag = "????";
  switch (level) {
    case INFO: tag = "\x1b[36mINFO\x1b[0m"; break;
    case OK: tag = "\x1b[32mOK  \x1b[0m"; break;
    case WARN: tag = "\x1b[33mWARN\x1b[0m"; stream = stderr; break;
    case ERROR: tag = "\x1b[31mERROR\x1b[0m"; stream = stderr; break;
    default: break;
  }
  std::string time = localTime("%Y-%m-%dT%H:%M:%S");
  fprintf(stream, "\x1b[90m%s\x1b[0m %s ", time.c_str(), tag);
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  fputc('\n', stream);
  fflush(stream);
}

std::string currentTimestamp() { return localTime("%Y-%m-%d %H:%M:%S"); }

void openRequestLog(LogFile& log, const std::string& path) { openLog(log, path, true); }
void openOrderLog(LogFile& log, const std::string& path) { openLog(log, path, false); }
void closeRequestLog(LogFile& log) { closeLog(log); }
void closeOrderLog(LogFile& log) { closeLog(log); }

void writeRequestLog(LogFile& log, const std::string& ip, const std::string& method,
                     const std::string& uri, int status, int ms, const std::string& body) {
  if (!log.file) return;
  std::string time = localTime("%Y-%m-%dT%H:%M:%S");
  std::lock_guard<std::mutex> lock(log.mutex);
  fprintf(log.file, "%s %s %s %s %d %dms %s\n", time.c_str(), ip.c_str(), method.c_str(),
          uri.c_str(), status, ms, body.c_str());
  fflush(log.file);
}

void writeOrderLog(LogFile& log, const std::string& orderJson, const std::string& externalId) {
  std::lock_guard<std::mutex> lock(log.mutex);
  log.count++;
  if (!log.file) return;
  std::string time = localTime("%Y-%m-%dT%H:%M:%S");
  fprintf(log.file, "%s #%d externalId=%s %s\n", time.c_str(), log.count, externalId.c_str(),
          orderJson.c_str());
  fflush(log.file);
}

std::string maskSecretValue(const std::string& value) {
  return value.empty() ? value : std::string("********");
}

std::string maskUriSecrets(const std::string& uri) {
  size_t q = uri.find('?');
  if (q == std::string::npos) return uri;
  static const std::string key = "authCode=";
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

// Index just past the closing quote of the string that opens at `open`, or npos.
size_t stringEnd(const std::string& s, size_t open) {
  for (size_t i = open + 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string maskBodySecrets(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    size_t end = stringEnd(body, i);
    if (end == std::string::npos) {
      out.append(body, i, std::string::npos);
      break;
    }
    std::string name = body.substr(i + 1, end - i - 2);
    out.append(body, i, end - i);
    i = end;
    if (name != "authToken" && name != "authCode") continue;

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
