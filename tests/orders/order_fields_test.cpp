/*
 * Pins down how loosely typed order JSON turns into numbers, a delivery switch and case-changed
 * text. The tests are tables of input and expected result, each run through one pure helper, with
 * no database or shared state. The numeric helpers take a default from the caller, and much of the
 * tables marks where a value stops being readable and that default takes over.
 */
#include "orders/order_fields.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pos;

using nlohmann::json;

namespace {

TEST(JsonToDouble, ReadsNumbersAndNumericTextElseDefault) {
  struct Case {
    json value;
    double expected;
  };
  // No readable input in the table equals -99, so a fallback cannot be mistaken for a parsed
  // value.
  const double d = -99;
  const Case cases[] = {
      {12, 12.0},
      {json(-3), -3.0},
      {json(7u), 7.0},
      {2.25, 2.25},
      {"12,5", 12.5},
      {"12.5", 12.5},
      {" 7", 7.0},
      {"7 kg", 7.0},
      {"1.234,56", 1.234},  // no thousands separator
      {"-1e2", -100.0},
      {"", d},
      {"abc", d},
      {true, d},
      {nullptr, d},
      {"1e999", d},   // overflow
      {"1e-999", d},  // underflow
      // strtod reads these too, but they are not finite decimal texts.
      {"nan", d},
      {"NaN", d},
      {"-nan", d},
      {"nan(123)", d},
      {"inf", d},
      {" -Infinity", d},
      {"INF kg", d},
      {"0x10", d},
      {"-0X1p3", d},
      {"0x", d},
      {"+.5", 0.5},
      {"-,25", -0.25},
      {"010", 10.0},
      {"1e308", 1e308},
      {json(std::numeric_limits<double>::quiet_NaN()), d},  // only a document built in code
      {json(std::numeric_limits<double>::infinity()), d},
      {json(-std::numeric_limits<double>::infinity()), d},
      {json::object(), d},
      {json::array({1}), d},
      {json::binary({1, 2}), d},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(jsonToDouble(c.value, d), c.expected) << c.value.dump();
}

TEST(JsonToDouble, AbsentMemberGivesDefault) {
  json item = {{"vat", "7"}};
  EXPECT_DOUBLE_EQ(jsonToDouble(jsonMember(item, "quantity"), 1), 1);
  EXPECT_DOUBLE_EQ(jsonToDouble(jsonMember(item, "vat"), 19), 7);
  // Looking up a member in something that is not an object also ends in the default.
  EXPECT_DOUBLE_EQ(jsonToDouble(jsonMember(json("not an object"), "vat"), 19), 19);
}

TEST(JsonFieldToInt, ReadsMemberLenientlyElseDefault) {
  struct Case {
    json member;  // discarded (absent member) when it is the string "<absent>"
    int expected;
  };
  const int d = -5;
  // Fractions are cut toward zero: 42.9 gives 42 and -7.9 gives -7. Numbers beyond 32 bits
  // saturate, but text beyond them gives the default. Booleans count as 1 and 0 here, whereas
  // jsonToDouble rejects them.
  const Case cases[] = {
      {"<absent>", d},
      {42, 42},
      {42.9, 42},
      {"42abc", 42},
      {-7.9, -7},
      {"  -12", -12},
      {true, 1},
      {false, 0},
      {"abc", d},
      {"", d},
      {nullptr, d},
      {"12345678901", d},  // outside 32 bits
      {json::object(), d},
      {json::array({3}), d},
      {json(4294967296LL), INT_MAX},  // out-of-range numbers saturate
      {json(-1e12), INT_MIN},
      {json(18446744073709551615ULL), INT_MAX},
      {json(std::numeric_limits<double>::quiet_NaN()), d},
      {json(std::numeric_limits<double>::infinity()), d},
      {"0x10", 0},  // the decimal integer at its start
  };
  for (const Case& c : cases) {
    json object = json::object();
    // The marker leaves the object empty, which is how a missing member is tested apart from a
    // null one.
    if (c.member != "<absent>") object["k"] = c.member;
    EXPECT_EQ(jsonFieldToInt(object, "k", d), c.expected) << object.dump();
  }
  EXPECT_EQ(jsonFieldToInt(json::array({1}), "k", d), d);
  EXPECT_EQ(jsonFieldToInt(json(nullptr), "k", d), d);
}

TEST(ShouldDeliver, FollowsTheSettingsSwitch) {
  struct Case {
    json order;
    bool expected;
  };
  auto deliver = [](json v) { return json{{"settings", {{"deliver", v}}}}; };
  // A missing switch means deliver, but a switch that is present and null means do not. Text must
  // be "1" or "true" in any case, without blanks around it. Numbers behave as if cut to an
  // integer: -1 delivers, 0.5 does not.
  const Case cases[] = {
      {json::object(), true},
      {json(nullptr), true},
      {json::array(), true},
      {{{"settings", nullptr}}, true},
      {{{"settings", json::object()}}, true},
      {{{"settings", "x"}}, true},
      {deliver(true), true},
      {deliver(false), false},
      {deliver("TRUE"), true},
      {deliver("True"), true},
      {deliver("1"), true},
      {deliver("yes"), false},
      {deliver("0"), false},
      {deliver(""), false},
      {deliver(" true"), false},
      {deliver(2), true},
      {deliver(-1), true},
      {deliver(0), false},
      {deliver(0.5), false},
      {deliver(nullptr), false},
      {deliver(json::object()), false},
      {deliver(json::array({1})), false},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldDeliver(c.order), c.expected) << c.order.dump();
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // The bytes c3 a4 are a UTF-8 umlaut and must pass through unchanged. The letter after the
  // escape is no hex digit; one that is would be swallowed by it.
  EXPECT_EQ(asciiUpper("at-\xc3\xa4z"), "AT-\xc3\xa4Z");
  EXPECT_EQ(asciiLower("BAR \xc3\x84Q"), "bar \xc3\x84q");
}

}  // namespace
