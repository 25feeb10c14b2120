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
      {"2024-03-05 14:07:09", "2024-03-05 14:07:09"},
      {"2024-03-05T14:07:09", "2024-03-05 14:07:09"},
      {"2024-03-05T14:07:09.250Z", "2024-03-05 14:07:09"},
      {"2024-03-05T14:07:09+02:00", "2024-03-05 14:07:09"},
      {"2024-3-5 4:07:09", "2024-03-05 04:07:09"},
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
  EXPECT_EQ(formatCreationTime(orderCreationTime("2024-03-05T14:07:09")), "2024-03-05 14:07:09");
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

TEST(OrderRules, SurveyOfABody) {
  struct Case {
    std::string text;
    bool parses;
    size_t depth, orders, member;
    std::vector<size_t> values;  // per order
  } cases[] = {
      {"", false, 0, 0, 0, {}},
      {"17", true, 0, 0, 0, {}},
      {"{}", true, 1, 0, 0, {}},
      {"[[1]]", true, 2, 0, 0, {}},
      {R"({"orders":[{"a":[1,{"b":2}]}]})", true, 5, 1, 1, {5}},
      {R"({"orders":[1,"x",null,[],{}, {"k":[[]]}]})", true, 5, 6, 1, {1, 1, 1, 1, 1, 3}},
      {R"({"s":"[[[[{{{{"})", true, 1, 0, 0, {}},
      {R"({"s":"\"[[[["})", true, 1, 0, 0, {}},
      {R"(]]]}}[)", false, 0, 0, 0, {}},
      {R"({"orders":[1,2})", false, 2, 2, 1, {1, 1}},
      {R"({"orders":[1,2]} x)", false, 2, 2, 1, {1, 1}},
      {R"({"orders":[1,2],"orders":[{}]})", true, 3, 1, 2, {1}},     // the last member counts
      {R"({"orders":[1,2],"orders":{"a":1}})", true, 2, 0, 0, {}},    // ... even when no array
      {R"({"x":{"orders":[1]},"orders":[]})", true, 3, 0, 1, {}},     // only top-level members
      {R"([{"orders":[1]}])", true, 3, 0, 0, {}},
      {std::string(300, '[') + std::string(300, ']'), true, 300, 0, 0, {}},
      {std::string(300, '[') + std::string(299, ']'), false, 300, 0, 0, {}},
  };
  for (const Case& c : cases) {
    OrderBodySurvey got = surveyOrderBody(c.text.data(), c.text.size());
    EXPECT_EQ(got.parses, c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(got.depth, c.depth) << c.text;
    EXPECT_EQ(got.orders, c.orders) << c.text;
    EXPECT_EQ(got.ordersMember, c.member) << c.text;
    EXPECT_EQ(got.orderValues, c.values) << c.text;
  }
}

TEST(OrderRules, SurveyCountsEveryOrderButSizesOnlyAsManyAsABatchMayHold) {
  std::string text = "{\"orders\":[{\"a\":[1,2]}";
  for (size_t i = 1; i < kMaxBatchOrders + 5; i++) text += ",{}";
  text += "]}";
  OrderBodySurvey got = surveyOrderBody(text.data(), text.size());
  EXPECT_TRUE(got.parses);
  EXPECT_EQ(got.orders, kMaxBatchOrders + 5);
  ASSERT_EQ(got.orderValues.size(), kMaxBatchOrders + 1);
  EXPECT_EQ(got.orderValues[0], 4u);
  EXPECT_EQ(got.orderValues[kMaxBatchOrders], 1u);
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
