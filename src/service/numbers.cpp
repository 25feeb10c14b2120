/*
 * Reads integers from the start of a text and formats printf text of any length, keeping no state
 * between calls.
 */
#include "service/numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace pos {

std::optional<int64_t> leadingInt(const char* text, int64_t min, int64_t max) {
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  // An overflowing value comes back from strtoll clamped to a 64-bit limit, which the default
  // range would accept, so ERANGE decides; errno is cleared first because a successful call leaves
  // an old value standing.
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

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs this copy.
  va_copy(again, args);
  char small[64];
  int n = vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<size_t>(n));
    // The terminating NUL lands on the string's own terminator, hence size() + 1.
    vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  va_end(args);
  return text;
}

}  // namespace pos
