// Pure rules of order intake: POS ids, creation times, position fields, tax classes, body depth.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "orders/order_creation.h"
#include "orders/order_defaults.h"
#include "orders/order_endpoint.h"
#include "orders/order_positions.h"

namespace {

using nlohmann::json;

TEST(OrderRules, PosOrderIdIsTheLeadingInteger) {
  struct Case {
    const char* externalId;
    int32_t want;
  } cases[] = {
      {"", 0},          {"4711", 4711},   {"17abc", 17},         {"0017", 17},
      {"  17", 17},     {"+17", 17},      {"-17", -17},          {"0", 0},
      {"A-17", 0},      {"abc", 0},       {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483649", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(posOrderIdOf(c.externalId), c.want) << c.externalId;
}

TEST(OrderRules, CreationDateForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a creation date, the current time is used
  } cases[] = {
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09"},
      {"2024-03-05T14:07:09", "2024-03-05T14:07:09"},
      {"2024-03-05T14:07:09.250Z", "2024-03-05T14:07:09"},
      {"2024-03-05T14:07:09+02:00", "2024-03-05T14:07:09"},
      {"2024-3-5 4:07:09", "2024-03-05T04:07:09"},
      {"2024-03-05", nullptr},
      {"05.03.2024 14:07", nullptr},
      {"2024-03-05 14:07", nullptr},
      {"yesterday", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::tm> parsed = parseCreationDate(c.text);
    if (!c.want) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(formatCreationTime(*parsed), c.want) << c.text;
  }
}

TEST(OrderRules, ParsedCreationDateCarriesWeekdayAndDayOfYear) {
  struct Case {
    const char* text;
    int wday, yday;
  } cases[] = {
      {"2024-03-05 00:00:00", 2, 64},   // a Tuesday of a leap year
      {"2026-01-01 23:59:59", 4, 0},    // a Thursday
      {"2024-12-31 12:00:00", 2, 365},
      {"2021-01-03 12:00:00", 0, 2},    // a Sunday
  };
  for (const Case& c : cases) {
    std::optional<std::tm> t = parseCreationDate(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->tm_wday, c.wday) << c.text;
    EXPECT_EQ(t->tm_yday, c.yday) << c.text;
  }
}

TEST(OrderRules, UnreadableCreationDateGivesTheCurrentLocalTime) {
  for (const char* text : {"", "2024-03-05", "05.03.2024 14:07"}) {
    time_t before = time(nullptr);
    std::tm t = orderCreationTime(text);
    time_t after = time(nullptr);
    time_t got = mktime(&t);
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, after) << text;
  }
  EXPECT_EQ(formatCreationTime(orderCreationTime("2024-03-05T14:07:09")), "2024-03-05T14:07:09");
}

TEST(OrderRules, TaxClassByVatRate) {
  struct Case {
    double vat;
    int32_t want;
  } cases[] = {{19, 1}, {7, 2}, {14.99, 2}, {15, 1}, {0, 1}, {-5, 1}, {0.01, 2}, {100, 1}};
  for (const Case& c : cases) EXPECT_EQ(taxClassForVat(c.vat), c.want) << c.vat;
}

TEST(OrderRules, PositionFieldsOfAnItem) {
  struct Case {
    const char* item;
    PositionFields want;
  } cases[] = {
      {R"({})", {19, 1, 0, 0, "", "Position", "", ""}},
      {R"({"sku":"A-1"})", {19, 1, 0, 0, "A-1", "A-1", "", ""}},
      {R"({"priceGross":119,"vat":19})", {19, 1, 100, 0, "", "Position", "", ""}},
      {R"({"priceGross":119})", {19, 1, 100, 0, "", "Position", "", ""}},
      {R"({"priceGross":107,"vat":"7,0"})", {7, 1, 100, 0, "", "Position", "", ""}},
      {R"({"priceGross":119,"priceNet":90})", {19, 1, 90, 0, "", "Position", "", ""}},
      {R"({"priceGross":"119","vat":0})", {0, 1, 119, 0, "", "Position", "", ""}},
      {R"({"quantity":"1,5","discountPercent":"10"})", {19, 1.5, 0, 10, "", "Position", "", ""}},
      {R"({"quantity":0})", {19, 0, 0, 0, "", "Position", "", ""}},
      {R"({"quantity":-2,"vat":"x"})", {19, -2, 0, 0, "", "Position", "", ""}},
      {R"({"sku":"S","name":"Tee","note":"hot","unit":"Tasse"})", {19, 1, 0, 0, "S", "Tee", "hot", "Tasse"}},
      {R"({"sku":"","name":""})", {19, 1, 0, 0, "", "", "", ""}},
  };
  for (const Case& c : cases) {
    PositionFields got = readPositionFields(json::parse(c.item));
    EXPECT_DOUBLE_EQ(got.vat, c.want.vat) << c.item;
    EXPECT_DOUBLE_EQ(got.quantity, c.want.quantity) << c.item;
    EXPECT_NEAR(got.priceNet, c.want.priceNet, 1e-9) << c.item;
    EXPECT_DOUBLE_EQ(got.discountPercent, c.want.discountPercent) << c.item;
    EXPECT_EQ(got.sku, c.want.sku) << c.item;
    EXPECT_EQ(got.name, c.want.name) << c.item;
    EXPECT_EQ(got.note, c.want.note) << c.item;
    EXPECT_EQ(got.unit, c.want.unit) << c.item;
  }
}

TEST(OrderRules, PositionFieldsOfTheWrongTypeFail) {
  for (const char* item : {R"(5)", R"(null)", R"("x")", R"([])", R"({"sku":7})",
                           R"({"name":null})", R"({"note":true})", R"({"unit":{}})"}) {
    EXPECT_THROW(readPositionFields(json::parse(item)), json::type_error) << item;
  }
}

TEST(OrderRules, NestingDepthOfABody) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"17", 0},
      {"{}", 1},
      {R"({"orders":[{"a":[1,{"b":2}]}]})", 5},
      {R"({"s":"[[[[{{{{"})", 1},
      {R"({"s":"\"[[[["})", 1},
      {R"(]]]}}[)", 1},
      {std::string(300, '[') + std::string(300, ']'), 300},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNestingDepth(c.text), c.want) << c.text;
}

TEST(OrderRules, WithoutAPooledConnectionTheOrderFailsAfterItsSettingsAreRead) {
  // The pool of this process never connected: the lease gives up after the pool's wait.
  setenv("ZARN_KBENUTZER", "9", 1);
  std::string message;
  try {
    createOrder(json::parse(R"({"externalId": "17"})"));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  unsetenv("ZARN_KBENUTZER");
  EXPECT_EQ(message, "no ODBC connection available");
  EXPECT_EQ(orderSettings.kBenutzer, 9);
  EXPECT_EQ(orderDefaultsCache, nullptr);
}

}  // namespace
