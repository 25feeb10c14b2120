// Reading an integer from a result column.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"

using namespace pos;

namespace {

// Builds columns by hand and checks how columnInt and columnInt32 turn them into optional
// integers, with no pool or ERP involved. The kind decides what is read: text is parsed for a
// leading number, integer takes intValue, and null or binary gives nothing.
DbColumn columnOf(ColumnKind kind, std::string text, int64_t intValue = 0) {
  DbColumn column;
  column.kind = kind;
  column.text = std::move(text);
  column.intValue = intValue;
  return column;
}

TEST(DbColumn, IntegerReadFromTextOrIntegerColumns) {
  const std::optional<int64_t> none;
  struct Case {
    const char* name;
    DbColumn column;
    std::optional<int64_t> wide;
    std::optional<int32_t> narrow;
  };
  // The bytes spell 42, so an empty result shows that binary is not parsed as text.
  DbColumn binary = columnOf(ColumnKind::binary, "");
  binary.bytes = {'4', '2'};
  // -5000000000 and 1LL << 40 fit 64 bits but not 32, so only the narrow read is empty.
  // 9223372036854775808 is one above the largest int64_t, so both are.
  const Case cases[] = {
      {"text", columnOf(ColumnKind::text, "42"), 42, 42},
      {"leading number", columnOf(ColumnKind::text, "  -17 pcs"), -17, -17},
      {"bigint text", columnOf(ColumnKind::text, "-5000000000"), -5000000000LL, std::nullopt},
      {"no digits", columnOf(ColumnKind::text, "abc"), none, std::nullopt},
      {"empty text", columnOf(ColumnKind::text, ""), none, std::nullopt},
      {"out of 64 bits", columnOf(ColumnKind::text, "9223372036854775808"), none, std::nullopt},
      {"integer", columnOf(ColumnKind::integer, "", 7), 7, 7},
      {"wide integer", columnOf(ColumnKind::integer, "", 1LL << 40), 1LL << 40, std::nullopt},
      {"null", columnOf(ColumnKind::null, ""), none, std::nullopt},
      {"text of a null column", columnOf(ColumnKind::null, "5"), none, std::nullopt},
      {"binary", binary, none, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columnInt(c.column), c.wide) << c.name;
    EXPECT_EQ(columnInt32(c.column), c.narrow) << c.name;
  }
}

}  // namespace
