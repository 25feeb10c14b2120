// Decimal integers read from the start of a text, and doubles written whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "service/numbers.h"

using namespace pos;

namespace {

// Differs from strtoll where that has no clear answer: a text without digits gives none and not 0,
// and a number outside the range gives none and not the nearest limit.
TEST(LeadingInt, ReadsLikeStrtollWithinTheRange) {
  const std::optional<int64_t> none;
  struct Case {
    std::string text;
    int64_t min, max;
    std::optional<int64_t> value;
  };
  // Leading white space and one sign are accepted, and reading stops at the first character that
  // is not a digit. "0x1F" therefore gives 0 and "+-1" gives none. The text with a NUL is built
  // with its length, 3, so the 9 behind the NUL is really passed and must be ignored.
  const Case cases[] = {
      {"42", INT64_MIN, INT64_MAX, 42},
      {" \t\n\v\f\r-17", INT64_MIN, INT64_MAX, -17},
      {"+8", INT64_MIN, INT64_MAX, 8},
      {"12abc", INT64_MIN, INT64_MAX, 12},
      {"007", INT64_MIN, INT64_MAX, 7},
      {"0x1F", INT64_MIN, INT64_MAX, 0},  // no hexadecimal form
      {"1 2", INT64_MIN, INT64_MAX, 1},
      {std::string("5\0" "9", 3), INT64_MIN, INT64_MAX, 5},
      {"", INT64_MIN, INT64_MAX, none},
      {" ", INT64_MIN, INT64_MAX, none},
      {"-", INT64_MIN, INT64_MAX, none},
      {"+-1", INT64_MIN, INT64_MAX, none},
      {"x12", INT64_MIN, INT64_MAX, none},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, none},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, none},
      {"99999999999999999999", INT64_MIN, INT64_MAX, none},
      // A range narrows what counts, at both ends inclusively.
      {"1", 1, INT64_MAX, 1},
      {"0", 1, INT64_MAX, none},
      {"-3", 1, INT64_MAX, none},
      {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, none},
      {"-2147483649", INT32_MIN, INT32_MAX, none},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingInt(c.text, c.min, c.max), c.value) << '"' << c.text << '"';
}

// 4294967296 is 2 to the power of 32. Reading 64 bits and dropping the upper half would return 0,
// so the range has to be checked before narrowing.
TEST(LeadingInt, ThirtyTwoBitsReadTheSameWay) {
  const std::optional<int32_t> none;
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"  -12x", -12},       {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"2147483648", none},  {"4294967296", none},      {"abc", none},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leadingInt32(text), value) << text;
}

TEST(FormatDouble, WritesTheWholeConversion) {
  // 0.125 is exact in binary and lies midway between two results, and rounding to even gives
  // "0.12". 1e25 is not exact, hence the digits after the zeros; its text has 33 characters.
  const std::tuple<const char*, double, std::string> cases[] = {
      {"%f", 12.5, "12.500000"},
      {"%.6f", -0.25, "-0.250000"},
      {"%.2f", 0.125, "0.12"},
      {"%.6f", 1e25, "10000000000000000905969664.000000"},  // longer than the small buffer
  };
  for (const auto& [format, value, text] : cases) EXPECT_EQ(formatText(format, value), text) << format;

  // "%f" has no exponent: 1e300 is 301 digits before the point, none of them cut.
  std::string huge = formatText("%f", 1e300);
  // 301 digits, the point and 6 decimals make 308 characters.
  EXPECT_EQ(huge.size(), 308u);
  EXPECT_EQ(huge.substr(0, 5), "10000");
  // Index 301 is the point, so this also shows that the digits before it are complete.
  EXPECT_EQ(huge.substr(301), ".000000");
}

}  // namespace
