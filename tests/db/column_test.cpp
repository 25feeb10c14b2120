// Reading a result column's text as a number.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/pool.h"

namespace {

TEST(DbColumn, TextToIntReadsALeadingDecimalNumber) {
  // The last two are the limits of a 32-bit int. The lower one is written as a subtraction because
  // 2147483648 does not fit an int literal.
  const std::vector<std::pair<std::string, int>> cases = {
      {"42", 42},         {"  -17", -17},       {"+8", 8},  {"12abc", 12},
      {"007", 7},         {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [text, expected] : cases) {
    DbColumn column;
    column.kind = 3;
    column.text = text;
    EXPECT_EQ(column.textToInt(), expected) << text;
  }
}

TEST(DbColumn, TextToIntFailsVisibly) {
  for (const std::string text : {"", "abc", " ", "-", "x12"}) {
    DbColumn column;
    column.text = text;
    EXPECT_THROW(column.textToInt(), std::invalid_argument) << text;
  }
  // The first two lie one step beyond the limits and the third exceeds 64 bits too. Text that does
  // start with a number must be told apart from text without one.
  for (const std::string text : {"2147483648", "-2147483649", "99999999999999999999"}) {
    DbColumn column;
    column.text = text;
    EXPECT_THROW(column.textToInt(), std::out_of_range) << text;
  }
}

}  // namespace
