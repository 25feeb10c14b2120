// Decimal numbers read from text and written to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pos {

// The decimal integer at the start of text, read the way strtoll reads it: leading white space,
// one sign, then the digits up to the first other character; whatever follows is ignored. Nothing
// when no digit was read or the value lies outside [min, max] (by default the 64-bit range).
std::optional<int64_t> leadingInt(const char* text, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
inline std::optional<int64_t> leadingInt(const std::string& text, int64_t min = INT64_MIN,
                                         int64_t max = INT64_MAX) {
  return leadingInt(text.c_str(), min, max);
}

// The same, for a value that must fit in 32 bits.
std::optional<int32_t> leadingInt32(const char* text);
inline std::optional<int32_t> leadingInt32(const std::string& text) { return leadingInt32(text.c_str()); }

// Whether the text starts, after leading white space and one sign, with a decimal number (a
// digit or a point) that is not hexadecimal ("0x"). strtod also reads "inf", "nan" and "0x10";
// a caller that wants decimal numbers only checks this first.
bool startsWithDecimal(const char* text);

// A printf text, however long it runs ("%f" has no exponent, so a huge value gives hundreds of
// digits): formatted into a small buffer, and again into a string of its size when it does not
// fit. Empty when the conversion fails.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pos
