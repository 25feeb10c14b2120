#include "service/numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::optional<int64_t> leadingInt(const char* text, int64_t min, int64_t max) {
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<int32_t> leadingInt32(const char* text) {
  std::optional<int64_t> value = leadingInt(text, INT32_MIN, INT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

bool startsWithDecimal(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) text++;
  if (*text == '+' || *text == '-') text++;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
  return std::isdigit(static_cast<unsigned char>(*text)) || *text == '.';
}

std::string formatDouble(const char* format, double value) {
  // Most values fit the small buffer; a longer one is written again into a string of its size.
  char small[32];
  int length = std::snprintf(small, sizeof small, format, value);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, value);
  return text;
}
