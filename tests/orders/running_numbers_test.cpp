#include <gtest/gtest.h>

#include <ctime>

#include "orders/running_numbers.h"

using namespace pos;

namespace {

// Only year, month and day are set: the week comes from the date itself.
std::tm dateOf(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return t;
}

TEST(NumberPlaceholders, ExpandsDateTokens) {
  struct Case {
    const char* text;
    std::tm date;
    const char* expected;
  };
  const Case cases[] = {
      {"AU-<M>-", dateOf(2024, 3, 5), "AU-03-"},
      {"<T>.<M>.<J>/", dateOf(2025, 7, 9), "09.07.2025/"},
      {"<J>-<J>", dateOf(2024, 12, 31), "2024-2024"},
      {"<j><m><t><k>", dateOf(2024, 3, 5), "<j><m><t><k>"},
      {"", dateOf(2024, 3, 5), ""},
      {"plain", dateOf(2024, 3, 5), "plain"},
      {"<<J>>", dateOf(2024, 3, 5), "<2024>"},
      {"<J", dateOf(2024, 3, 5), "<J"},
      // Week: ISO week within the ISO year, 1 and 53 at the year's edges.
      {"W<K>", dateOf(2026, 1, 5), "W02"},
      {"W<K>", dateOf(2026, 1, 1), "W01"},
      {"W<K>", dateOf(2021, 1, 1), "W01"},   // ISO week 53 of 2020
      {"W<K>", dateOf(2024, 12, 30), "W53"}, // ISO week 1 of 2025
      {"W<K>", dateOf(2024, 3, 5), "W10"},
      {"W<K>", dateOf(2024, 12, 31), "W53"}, // leap year's last day
      {"W<K>", dateOf(2004, 3, 1), "W10"},   // leap day counted: a leap year that begins on a Thursday
  };
  for (const Case& c : cases)
    EXPECT_EQ(expandNumberPlaceholders(c.text, c.date), c.expected) << c.text;
}

}  // namespace
