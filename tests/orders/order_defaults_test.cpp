/*
 * Checks the two ways integers enter the order code: settings from environment variables and key
 * columns delivered as text.
 */
#include <gtest/gtest.h>

#include "orders/order_defaults.h"

using namespace pos;

namespace {

TEST(OrderSettingsRead, EnvironmentOrDefaults) {
  setenv("ZARN_KVERSANDART", "5", 1);
  setenv("ZARN_KPLATTFORM", "nine", 1);
  unsetenv("ZARN_KBENUTZER");
  setenv("ZARN_CUSTOMER_NUMBER_SEQUENCE", "8", 1);
  OrderSettings settings = loadOrderSettings();
  EXPECT_EQ(settings.kVersandArt, 5);
  // "nine" is no number, so the default 7 stands.
  EXPECT_EQ(settings.kPlattform, 7);
  EXPECT_EQ(settings.kBenutzer, 1);
  EXPECT_EQ(settings.customerNumberSequence, 8);
  EXPECT_EQ(settings.orderNumberSequence, 3);
  // The environment is shared by the whole process, so leftovers would reach later tests.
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
  // 2147483648 is one above INT32_MAX: a key that does not fit throws instead of wrapping or
  // saturating.
  for (const char* text : {"", "abc", "2147483648", "99999999999999999999"}) {
    DbColumn column;
    column.kind = ColumnKind::text;
    column.text = text;
    EXPECT_THROW(columnToInt(column, "kKunde"), std::runtime_error) << text;
  }
}

}  // namespace
