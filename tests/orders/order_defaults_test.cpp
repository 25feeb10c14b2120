#include <gtest/gtest.h>

#include "orders/order_defaults.h"
#include "orders/running_numbers.h"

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

TEST(OrderSettingsRead, EnvironmentOrDefaults) {
  setenv("ZARN_KVERSANDART", "5", 1);
  setenv("ZARN_KPLATTFORM", "nine", 1);
  unsetenv("ZARN_KBENUTZER");
  setenv("ZARN_CUSTOMER_NUMBER_SEQUENCE", "8", 1);
  loadOrderSettings();
  EXPECT_EQ(orderSettings.kVersandArt, 5);
  EXPECT_EQ(orderSettings.kPlattform, 7);
  EXPECT_EQ(orderSettings.kBenutzer, 1);
  EXPECT_EQ(orderSettings.customerNumberSequence, 8);
  EXPECT_EQ(orderSettings.orderNumberSequence, 3);
  unsetenv("ZARN_KVERSANDART");
  unsetenv("ZARN_KPLATTFORM");
  unsetenv("ZARN_CUSTOMER_NUMBER_SEQUENCE");
}

TEST(KeyColumns, ReadAsDecimalIntegers) {
  const std::pair<const char*, int32_t> good[] = {{"42", 42}, {" -7", -7}, {"12abc", 12}, {"2147483647", INT32_MAX}};
  for (const auto& [text, value] : good) {
    DbColumn column;
    column.kind = ColumnKind::text;
    column.text = text;
    EXPECT_EQ(columnToInt(column, "k"), value) << text;
  }
  for (const char* text : {"", "abc", "2147483648", "99999999999999999999"}) {
    DbColumn column;
    column.kind = ColumnKind::text;
    column.text = text;
    EXPECT_THROW(columnToInt(column, "kKunde"), std::runtime_error) << text;
  }
}

}  // namespace
