// Pure rules of order intake: POS ids, creation times, position fields, tax classes, body depth.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "orders/order_creation.h"
#include "orders/order_defaults.h"
#include "orders/order_endpoint.h"
#include "orders/order_intake.h"
#include "orders/order_positions.h"

using namespace pos;

namespace {

using nlohmann::json;

// The number is read from the start of the text: leading blanks and a sign are accepted and what
// follows the digits is dropped, so "17abc" gives 17, while "A-17" gives 0 because it starts with
// a letter. A value outside int32 gives 0 rather than the nearest limit: 2147483647 is kept,
// 2147483648 is not. The result 0 therefore stands for a real "0" as well as for an unreadable id.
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

// Date and time down to the seconds are required, with a blank or a T between them; one-digit
// months, days and hours are padded on output. A fraction or zone suffix is dropped without
// conversion: 14:07:09+02:00 stays 14:07:09.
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
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(formatCreationTime(*parsed), c.want) << c.text;
  }
}

TEST(OrderRules, ParsedCreationDateCarriesWeekdayAndDayOfYear) {
  struct Case {
    const char* text;
    // As in std::tm, wday counts from Sunday = 0 and yday from 1 January = 0. 5 March 2024 is day
    // 31 + 29 + 5 = 65 of its year, hence 64.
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
    // The clock is read on both sides of the call, so the test needs no fixed time. Both bounds
    // are inclusive because all three values are whole seconds and are often equal.
    time_t before = time(nullptr);
    std::tm t = orderCreationTime(text);
    time_t after = time(nullptr);
    // mktime takes the fields as local time, so a result filled in UTC would miss the bounds by
    // the zone's offset wherever that is not zero.
    time_t got = mktime(&t);
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, after) << text;
  }
  // The counter-check: a readable text must come back as it is and not be replaced by the current
  // time.
  EXPECT_EQ(formatCreationTime(orderCreationTime("2024-03-05T14:07:09")), "2024-03-05T14:07:09");
}

// Rates above 0 and below 15 give class 2, everything else class 1, zero and negative rates
// included. The pairs 14.99/15 and 0/0.01 pin both edges.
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
    // Initialised by position: vat, quantity, priceNet, discountPercent, sku, name, note, unit. A
    // missing or unreadable vat counts as 19, a missing quantity as 1, but an explicit 0 is kept
    // for both. priceNet wins over priceGross; otherwise net is gross / (1 + vat / 100), so 107 at
    // "7,0" gives 100. A missing name falls back to the sku and then to "Position", while an empty
    // name stays empty.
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
    // The net price comes from a division that binary floating point cannot always do exactly, so
    // it gets an absolute tolerance.
    EXPECT_NEAR(got.priceNet, c.want.priceNet, 1e-9) << c.item;
    EXPECT_DOUBLE_EQ(got.discountPercent, c.want.discountPercent) << c.item;
    EXPECT_EQ(got.sku, c.want.sku) << c.item;
    EXPECT_EQ(got.name, c.want.name) << c.item;
    EXPECT_EQ(got.note, c.want.note) << c.item;
    EXPECT_EQ(got.unit, c.want.unit) << c.item;
  }
}

// Text fields are strict where numeric ones are lenient: "vat":"x" falls back to 19, but a sku of
// 7 throws. A null name throws too, although a missing one is fine, and so does an item that is no
// object.
TEST(OrderRules, PositionFieldsOfTheWrongTypeFail) {
  for (const char* item : {R"(5)", R"(null)", R"("x")", R"([])", R"({"sku":7})",
                           R"({"name":null})", R"({"note":true})", R"({"unit":{}})"}) {
    EXPECT_THROW(readPositionFields(json::parse(item)), json::type_error) << item;
  }
}

// When the text parses, every span holds exactly its element of the parsed batch, and the id
// span the order's externalId.
void expectSpansMatchDocument(const std::string& text, const OrderBodySurvey& survey) {
  if (!survey.parses) return;
  json document = json::parse(text);
  // Only an array under the top-level "orders" makes a batch. For any other document the expected
  // batch is empty, and the survey must then report no orders and no spans.
  json batch = document.is_object() && document.contains("orders") && document["orders"].is_array()
                   ? document["orders"]
                   : json::array();
  ASSERT_EQ(survey.orders, batch.size()) << text;
  // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test goes on
  // with its next text.
  ASSERT_EQ(survey.spans.size(), batch.size()) << text;
  for (size_t i = 0; i < batch.size(); i++) {
    const OrderSpan& span = survey.spans[i];
    // Parsing ignores blanks around the element, so a span that is a blank too long passes here;
    // SurveyFindsTheOrdersOfTheBatch compares the exact bytes.
    EXPECT_EQ(json::parse(text.substr(span.begin, span.end - span.begin)), batch[i]) << text;
    EXPECT_EQ(span.isObject, batch[i].is_object()) << text;
    bool hasId = batch[i].is_object() && batch[i].contains("externalId") && batch[i]["externalId"].is_string();
    if (hasId) {
      EXPECT_EQ(json::parse(text.substr(span.idBegin, span.idEnd - span.idBegin)), batch[i]["externalId"]) << text;
    } else {
      // An id that is missing or not a string is reported as an empty span.
      EXPECT_EQ(span.idEnd, span.idBegin) << text;
    }
  }
}

// The survey must accept exactly what the JSON library's strict parser accepts.
TEST(OrderRules, SurveyAcceptsWhatTheLibraryAccepts) {
  // There is no expected column, as the library itself gives the answer for each text. Strings
  // with a NUL byte need the explicit length, or they would end at that byte. The long numbers sit
  // on both sides of the double range: 1 with 308 zeros is still finite, with 309 zeros it
  // overflows.
  const std::string texts[] = {
      "", " ", "17", "-0", "01", "-", "1.", ".5", "1e", "1e+", "1E-2", "-1.5e+300", "1e308", "1e309",
      "-1e309", "0e99999", "1" + std::string(308, '0'), "1" + std::string(309, '0'), "0.0000001e315",
      "18446744073709551616", "true", "tru", "truex", "null ", "nul", "false\n",
      "\"\"", "\"a", "\"\\u00e4\"", "\"\\u00\"", "\"\\uD83D\\uDE00\"", "\"\\uD83D\"",
      "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\"",
      "\"\x7f\"", "\"\x1f\"", "\"tab\tinside\"", std::string("\"\0\"", 3),
      "\"\xc3\xa4\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xe0\x9f\x80\"", "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbf\"", "\"\xf0\x9f\x98\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"",
      "{}", "[]", "{ }", "[ ]", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" : 1 }", "{1:2}",
      "[1 2]", "{\"a\":1 \"b\":2}", "[[[]]]", "[[]", "[]]", "{\"a\":[}", "/* c */ []", "[] // c",
      "\xef\xbb\xbf[]", "\xef\xbb[]", "\xef[]", " \xef\xbb\xbf[]", std::string("[]\0garbage", 10),
      std::string("\0[]", 3), std::string("[\0]", 3), std::string("[1\0", 3), "\f[]", "[]\r\n",
      "\"orders\"", "{\"orders\":[1,{\"externalId\":\"x\"}],\"orders\":5}",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(surveyOrderBody(text.data(), text.size()).parses, nlohmann::json::accept(text)) << text;
  }
  // And so for every cut and every one-byte change of a batch, with the spans of those that parse.
  const std::string batch =
      R"({"orders":[{"externalId":"4\u00e4","orderItems":[{"quantity":-1.5e3,"sku":"\u00e4\ud83d\ude00"}]},)"
      R"(null,-2 ,true,[false],1]  , "x": {"orders": 1}})";
  const char replacements[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '0', 'e', '-', '.', 'u', '\0',
                               '\x80', '\xc3', '\x1f'};
  // The last round, with cut equal to the size, checks the batch unchanged.
  for (size_t cut = 0; cut <= batch.size(); cut++) {
    std::string text = batch.substr(0, cut);
    OrderBodySurvey survey = surveyOrderBody(text.data(), text.size());
    EXPECT_EQ(survey.parses, nlohmann::json::accept(text)) << text;
    expectSpansMatchDocument(text, survey);
    for (char r : replacements) {
      // There is no byte to replace behind the end of the batch.
      if (cut == batch.size()) break;
      std::string changed = batch;
      changed[cut] = r;
      survey = surveyOrderBody(changed.data(), changed.size());
      EXPECT_EQ(survey.parses, nlohmann::json::accept(changed)) << changed;
      // A changed text may still parse and mean something else: with '0' at index 2 the key
      // becomes "0rders", and the survey must find no orders at all.
      expectSpansMatchDocument(changed, survey);
    }
  }
}

TEST(OrderRules, SurveyFindsTheOrdersOfTheBatch) {
  struct Span {
    std::string text;  // the order's bytes
    // Counts the order itself and every value nested in it, but no keys: {"a":[1,{"b":2}]} has the
    // object, the array, 1, the inner object and 2, which makes 5.
    size_t values;
    bool isObject;
    std::string id;  // the externalId value's bytes
    bool operator==(const Span&) const = default;
  };
  struct Case {
    std::string text;
    size_t depth, orders;
    std::vector<Span> spans;
  } cases[] = {
      {"17", 0, 0, {}},
      {"{}", 1, 0, {}},
      {"[[1]]", 2, 0, {}},
      {R"({"orders":[{"a":[1,{"b":2}]}]})", 5, 1, {{R"({"a":[1,{"b":2}]})", 5, true, ""}}},
      {R"({"orders":[1,"x" , null,[],{}, {"k":[[]]}]})", 5, 6,
       {{"1", 1, false, ""}, {R"("x")", 1, false, ""}, {"null", 1, false, ""}, {"[]", 1, false, ""},
        {"{}", 1, true, ""}, {R"({"k":[[]]})", 3, true, ""}}},
      {R"({"orders":[{"externalId":"a","externalId":"b\"c"}, {"externalId":"a","externalId":7},)"
       R"( {"x":{"externalId":"deep"}}, ["externalId","x"]]})",
       4, 4,
       {{R"({"externalId":"a","externalId":"b\"c"})", 3, true, R"("b\"c")"},
        {R"({"externalId":"a","externalId":7})", 3, true, ""},
        {R"({"x":{"externalId":"deep"}})", 3, true, ""},
        {R"(["externalId","x"])", 3, false, ""}}},
      {R"({"\u006frders":[{"extern\u0061lId":"e"}]})", 3, 1, {{R"({"extern\u0061lId":"e"})", 2, true, R"("e")"}}},
      // Offsets hold around blanks, a byte order mark and numbers (read one byte past their end).
      {"\xef\xbb\xbf{\"orders\" : [ -1.5e3 ,\n\t{ \"externalId\" :\r\n \"a\" } ,0,\"\\\" ,\",17]}", 3, 5,
       {{"-1.5e3", 1, false, ""}, {"{ \"externalId\" :\r\n \"a\" }", 2, true, "\"a\""}, {"0", 1, false, ""},
        {"\"\\\" ,\"", 1, false, ""}, {"17", 1, false, ""}}},
      {R"({"s":"[[[[{{{{"})", 1, 0, {}},
      {R"({"orders":[1,2],"orders":[{}]})", 3, 1, {{"{}", 1, true, ""}}},  // the last member counts
      {R"({"orders":[1,2],"orders":{"a":1}})", 2, 0, {}},                  // ... even when no array
      {R"({"x":{"orders":[1]},"orders":[]})", 3, 0, {}},                   // only top-level members
      {R"([{"orders":[1]}])", 3, 0, {}},
      {std::string(300, '[') + std::string(300, ']'), 300, 0, {}},
  };
  for (const Case& c : cases) {
    OrderBodySurvey got = surveyOrderBody(c.text.data(), c.text.size());
    ASSERT_TRUE(got.parses) << c.text;
    EXPECT_EQ(got.depth, c.depth) << c.text;
    EXPECT_EQ(got.orders, c.orders) << c.text;
    std::vector<Span> spans;
    for (const OrderSpan& s : got.spans) {
      spans.push_back({c.text.substr(s.begin, s.end - s.begin), s.values, s.isObject,
                       c.text.substr(s.idBegin, s.idEnd - s.idBegin)});
    }
    // Comparing the whole vectors also catches a span too many or too few.
    EXPECT_EQ(spans, c.spans) << c.text;
  }
}

TEST(OrderRules, SurveyCountsEveryOrderButKeepsOnlyAsManyAsABatchMayHold) {
  std::string text = "{\"orders\":[{\"a\":[1,2]}";
  // Starts at 1 because the first order is already in the text, which makes kMaxBatchOrders + 5 in
  // total.
  for (size_t i = 1; i < kMaxBatchOrders + 5; i++) text += ",{}";
  text += "]}";
  OrderBodySurvey got = surveyOrderBody(text.data(), text.size());
  EXPECT_TRUE(got.parses);
  EXPECT_EQ(got.orders, kMaxBatchOrders + 5);
  // One span more than a batch may hold is kept; orders beyond that are counted only.
  ASSERT_EQ(got.spans.size(), kMaxBatchOrders + 1);
  // The object, its array, 1 and 2.
  EXPECT_EQ(got.spans[0].values, 4u);
  // The last span kept holds its own single value; the orders behind it, which get no span, must
  // not be added to it.
  EXPECT_EQ(got.spans[kMaxBatchOrders].values, 1u);
}

TEST(OrderRules, WithoutAPooledConnectionTheOrderFailsAfterItsSettingsAreRead) {
  // The pool never connected: the lease gives up after the pool's wait.
  DbPool pool;
  // intake only points to the pool and the shop, so both are declared first and outlive it.
  ActiveShop shop;
  OrderIntake intake;
  intake.pool = &pool;
  intake.shop = &shop;
  // Has to be set before createOrder, which reads it into intake.settings.
  setenv("ZARN_KBENUTZER", "9", 1);
  std::string message;
  // If nothing is thrown, message stays empty and the comparison below fails.
  try {
    createOrder(intake, json::parse(R"({"externalId": "17"})"));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The environment belongs to the whole process, so the value is removed before later tests can
  // read it.
  unsetenv("ZARN_KBENUTZER");
  EXPECT_EQ(message, "no ODBC connection available");
  // The settings stay filled in although the order failed, which shows that they are read before a
  // connection is leased; the defaults are still unset at that point.
  EXPECT_EQ(intake.settings.kBenutzer, 9);
  EXPECT_FALSE(intake.defaults);
}

}  // namespace
