/*
 * Makes the process environment the single store of settings: loadEnvFile copies file lines into
 * it, and envString and envInt read from it on each call. Nothing is cached, so the file has to be
 * loaded before the first read. The number parsers are layered, with envInt resting on the 32-bit
 * reader and that one on the 64-bit reader, and they leave their output untouched on failure.
 */
#include "service/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace {

bool isTrimChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Applies one line of the file; lines that are not settings are passed over.
void applyEnvLine(const std::string& line) {
  size_t start = 0;
  while (start < line.size() && isTrimChar(line[start])) start++;
  if (start == line.size() || line[start] == '#') return;

  size_t eq = line.find('=', start);
  if (eq == std::string::npos) return;

  std::string key = line.substr(start, eq - start);
  std::string value = line.substr(eq + 1);
  while (!value.empty() && isTrimChar(value.back())) value.pop_back();
  // Strips one matching pair of quotes, after trimming, so blanks inside the quotes survive: "a b
  // " keeps its last space. The length check stops a lone quote from counting as both ends.
  if (value.size() >= 2) {
    char first = value.front(), last = value.back();
    if ((first == '"' && last == '"') || (first == '\'' && last == '\''))
      value = value.substr(1, value.size() - 2);
  }
  // The real environment and earlier lines win; a refused key is dropped.
  setenv(key.c_str(), value.c_str(), 0);
}

}  // namespace

void loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) applyEnvLine(line);
}

std::string envString(const char* name, const char* defaultValue) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string(defaultValue);
}

bool parseLeadingInt64(const std::string& text, long long& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(begin, &end, 10);
  // strtoll reports overflow only through errno, hence the reset before the call. "12abc" gives
  // 12, while "abc" leaves end at begin and fails.
  if (end == begin || errno == ERANGE) return false;
  out = value;
  return true;
}

bool parseLeadingInt32(const std::string& text, int32_t& out) {
  long long value = 0;
  if (!parseLeadingInt64(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool startsWithDecimal(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) text++;
  if (*text == '+' || *text == '-') text++;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
  return std::isdigit(static_cast<unsigned char>(*text)) || *text == '.';
}

int envInt(const char* name, int defaultValue) {
  const char* value = getenv(name);
  int32_t parsed = 0;
  return value && parseLeadingInt32(value, parsed) ? parsed : defaultValue;
}
