// Statement parameters and result rows, and the one reader of integers from a column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/numbers.h"

namespace pos {

// How a statement parameter is bound. Codes 2 and 6 bind like real and text; no statement
// uses them, nor boolean. Any other code binds an empty VARCHAR.
enum class SqlType : int32_t {
  int32 = 0,
  int64 = 1,
  realAlias = 2,
  real = 3,
  text = 4,
  boolean = 5,
  textAlias = 6,
};

// One statement parameter.
struct SqlParam {
  SqlType type = SqlType::int32;
  std::string text;
  int64_t intValue = 0;
  double realValue = 0;
  bool isNull = false;
};

inline SqlParam sqlInt(int64_t v) { return SqlParam{SqlType::int32, {}, v, 0, false}; }
inline SqlParam sqlBigInt(int64_t v) { return SqlParam{SqlType::int64, {}, v, 0, false}; }
inline SqlParam sqlReal(double v) { return SqlParam{SqlType::real, {}, 0, v, false}; }
inline SqlParam sqlText(std::string v) { return SqlParam{SqlType::text, std::move(v), 0, 0, false}; }
inline SqlParam sqlNull(SqlType type) { return SqlParam{type, {}, 0, 0, true}; }

// What a result column holds. The row reader gives null, text and binary only; integer and
// real are for readers that accept them.
enum class ColumnKind : int32_t { null = 0, integer = 1, real = 2, text = 3, binary = 4 };

// One result column.
struct DbColumn {
  ColumnKind kind = ColumnKind::null;
  int64_t intValue = 0;
  double realValue = 0;
  std::string text;
  std::vector<uint8_t> bytes;
};

using DbRow = std::vector<DbColumn>;
using DbRows = std::vector<DbRow>;

// The integer in a column: an integer column's value, or a text column's text read as a leading
// decimal integer (as leadingInt reads it); nothing for NULL, real and binary columns, for text
// without a number and for a value outside [min, max]. Kept in the header so that a build that
// replaces the statement code still has it.
inline std::optional<int64_t> columnInt(const DbColumn& column, int64_t min = INT64_MIN,
                                        int64_t max = INT64_MAX) {
  if (column.kind == ColumnKind::integer) {
    if (column.intValue < min || column.intValue > max) return std::nullopt;
    return column.intValue;
  }
  if (column.kind != ColumnKind::text) return std::nullopt;
  return leadingInt(column.text, min, max);
}

// The same, for a value that must fit in 32 bits.
inline std::optional<int32_t> columnInt32(const DbColumn& column) {
  std::optional<int64_t> value = columnInt(column, INT32_MIN, INT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

}  // namespace pos
