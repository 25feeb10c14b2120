// Cursors and limits read from the raw query: any text, never a crash, defaults when unreadable.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sync/customer_group_list.h"
#include "sync/sync_common.h"

using namespace pos;

namespace {

Request withQuery(const std::string& query) {
  Request request;
  request.method = "GET";
  request.query = query;
  return request;
}

TEST(SyncQuery, CursorReadsLeadingSignedDecimal) {
  struct Case {
    const char* query;
    int64_t cursor;
  };
  const Case cases[] = {
      {"", 0},
      {"lastChangedProduct=", 0},
      {"lastChangedProduct=abc", 0},
      {"lastChangedProduct=12abc", 12},
      {"lastChangedProduct=-5", -5},
      {"lastChangedProduct=+42", 42},      // "+" decodes to a blank, which is skipped
      {"lastChangedProduct=%2B42", 42},    // an explicit plus sign
      {"lastChangedProduct=%20%2077", 77},
      {"lastChangedProduct=9223372036854775807", INT64_MAX},
      {"lastChangedProduct=-9223372036854775808", INT64_MIN},
      {"lastChangedProduct=9223372036854775808", 0},  // out of range: the default
      {"lastChangedProduct=99999999999999999999999", 0},
      {"limit=3&lastChangedProduct=8&lastChangedProduct=9", 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(queryInt64(withQuery(c.query), "lastChangedProduct", 0), c.cursor) << c.query;
}

TEST(SyncQuery, LimitIsA32BitValueWithItsDefault) {
  struct Case {
    const char* query;
    int32_t limit;
  };
  const Case cases[] = {
      {"", 20},
      {"limit=5", 5},
      {"limit=0", 0},
      {"limit=-1", -1},
      {"limit=x5", 20},
      {"limit=2147483647", INT32_MAX},
      {"limit=2147483648", 20},
      {"limit=-2147483648", INT32_MIN},
      {"limit=-2147483649", 20},
      {"limit=9999999999999999999999", 20},
  };
  for (const Case& c : cases) EXPECT_EQ(queryInt32(withQuery(c.query), "limit", 20), c.limit) << c.query;
}

TEST(SyncQuery, DiscountPercentIsWrittenWithSixDecimals) {
  struct Case {
    const char* column;
    const char* text;
  };
  const Case cases[] = {
      {"10", "10.000000"},     {"12.5", "12.500000"},         {"", "0.000000"},
      {"-3", "-3.000000"},     {"10.0000000000000", "10.000000"}, {"0.1234567", "0.123457"},
      {"not a number", "0.000000"},
      // strtod reads these too; they are not finite decimal texts.
      {"nan", "0.000000"},     {"-NAN", "0.000000"},          {"inf", "0.000000"},
      {"-Infinity", "0.000000"}, {"0x10", "0.000000"},        {" 0X1p4", "0.000000"},
      {"1e999", "0.000000"},   {" +7.5", "7.500000"},          {".5", "0.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(discountPercentText(c.column), c.text) << c.column;
  // A huge value has no exponent and is written whole.
  std::string huge = discountPercentText("1e300");
  EXPECT_EQ(huge.size(), 301u + 7u);
  EXPECT_EQ(huge.substr(0, 2), "10");
}

}  // namespace
