// Results of the stand-in ODBC driver: their columns, fetching rows and reading their data.
//
// SQLGetData reads the columns of a row in ascending order, long values piece by piece; values
// are converted to the C type asked for as SQL Server's driver converts them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "driver.h"

namespace erp {

namespace {

// A real value as SQL Server's driver writes a float as text: the shortest form that reads back the
// same, with ".0" for whole numbers.
std::string realText(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string valueText(const Value& v) {
  static const char* hex = "0123456789ABCDEF";
  switch (v.kind) {
    case Value::Int: return std::to_string(v.i);
    case Value::Real: return realText(v.r);
    case Value::Text: return v.s;
    case Value::Blob: {
      std::string out;
      for (unsigned char c : v.s) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out;
    }
    default: return "";
  }
}

// The length of a value as valueText writes it, without writing it (bytes count as themselves in a
// binary column).
size_t textLength(const Value& v, bool binaryColumn) {
  switch (v.kind) {
    case Value::Null: return 0;
    case Value::Text: return v.s.size();
    case Value::Blob: return binaryColumn ? v.s.size() : 2 * v.s.size();
    default: return valueText(v).size();
  }
}

const ResultSet* currentResult(Stmt* stmt) {
  if (!stmt->open || stmt->current >= stmt->results.size()) return nullptr;
  return &stmt->results[stmt->current];
}

SQLRETURN numberOut(Stmt* stmt, const Value& v, SQLSMALLINT cType, SQLPOINTER target, SQLLEN* ind) {
  double real = 0;
  int64_t integer = 0;
  if (v.kind == Value::Int) {
    integer = v.i;
    real = static_cast<double>(v.i);
  } else if (v.kind == Value::Real) {
    real = v.r;
    integer = static_cast<int64_t>(v.r);
  } else {
    const std::string& s = v.s;
    char* end = nullptr;
    real = std::strtod(s.c_str(), &end);
    if (s.empty() || (end && *end)) return fail(stmt->diags, "22018", 0, "Invalid character value for cast");
    integer = static_cast<int64_t>(real);
  }
  auto put = [&](auto x) {
    if (target) std::memcpy(target, &x, sizeof x);
    if (ind) *ind = sizeof x;
    stmt->dataDone = true;
    return SQL_SUCCESS;
  };
  switch (cType) {
    case SQL_C_SLONG:
    case SQL_C_LONG:
      if (integer < INT32_MIN || integer > INT32_MAX) return fail(stmt->diags, "22003", 0, "Numeric value out of range");
      return put(static_cast<SQLINTEGER>(integer));
    case SQL_C_SBIGINT: return put(static_cast<SQLBIGINT>(integer));
    case SQL_C_SSHORT:
    case SQL_C_SHORT: return put(static_cast<SQLSMALLINT>(integer));
    case SQL_C_BIT: return put(static_cast<unsigned char>(integer != 0));
    case SQL_C_DOUBLE: return put(static_cast<SQLDOUBLE>(real));
    case SQL_C_FLOAT: return put(static_cast<SQLREAL>(real));
    default: return fail(stmt->diags, "07006", 0, "Restricted data type attribute violation");
  }
}

}  // namespace

}  // namespace erp

using namespace erp;

ERP_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (count) *count = r ? static_cast<SQLSMALLINT>(r->columns.size()) : 0;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT nameMax,
                                            SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size,
                                            SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || r->columns.empty()) return fail(stmt->diags, "07005", 0, "Prepared statement does not return a cursor");
  if (column < 1 || column > r->columns.size()) return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  size_t c = column - 1;
  int t = r->types[c];
  SQLULEN width = 0;
  if (t == SQL_BIGINT) {
    width = 19;
  } else if (t == SQL_DOUBLE) {
    width = 15;
  } else {
    for (const auto& row : r->rows) width = std::max<SQLULEN>(width, textLength(row[c], t == SQL_VARBINARY));
    width = std::max<SQLULEN>(width, 1);
  }
  if (type) *type = static_cast<SQLSMALLINT>(t);
  if (size) *size = width;
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE_UNKNOWN;
  return copyOut(stmt->diags, r->columns[c], name, nameMax, nameLength);
}

ERP_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || r->columns.empty()) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  stmt->dataColumn = 0;
  // The fault fires on an empty result too: a failed fetch must not look like no rows.
  if (stmt->fetchFault && stmt->fetchedTotal >= stmt->fetchFault->afterRows)
    return failInjected(stmt->diags, *stmt->fetchFault);
  if (stmt->row + 1 >= static_cast<int64_t>(r->rows.size())) {
    stmt->row = static_cast<int64_t>(r->rows.size());
    return SQL_NO_DATA;
  }
  ++stmt->row;
  ++stmt->fetchedTotal;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                        SQLLEN bufferLength, SQLLEN* indicator) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || stmt->row < 0 || stmt->row >= static_cast<int64_t>(r->rows.size()))
    return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  if (column < 1 || column > r->columns.size()) return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  // Columns are read in ascending order (SQL_GETDATA_EXTENSIONS has no SQL_GD_ANY_ORDER).
  if (stmt->dataColumn != 0 && column < stmt->dataColumn)
    return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  const Value& v = r->rows[static_cast<size_t>(stmt->row)][column - 1];
  int t = r->types[column - 1];
  if (stmt->dataColumn != column) {
    stmt->dataColumn = column;
    stmt->dataOffset = 0;
    stmt->dataDone = false;
  }
  if (stmt->dataDone) return SQL_NO_DATA;
  if (v.isNull()) {
    if (!indicator) return fail(stmt->diags, "22002", 0, "Indicator variable required but not supplied");
    *indicator = SQL_NULL_DATA;
    stmt->dataDone = true;
    return SQL_SUCCESS;
  }
  if (cType == SQL_C_DEFAULT) {
    cType = t == SQL_BIGINT ? SQL_C_SBIGINT : t == SQL_DOUBLE ? SQL_C_DOUBLE : t == SQL_VARBINARY ? SQL_C_BINARY : SQL_C_CHAR;
  }
  if (cType == SQL_C_CHAR || cType == SQL_C_BINARY) {
    bool text = cType == SQL_C_CHAR;
    // Text and binary values are served from the row itself; only a value that needs converting
    // is written out, once for all pieces of the column.
    bool asStored = v.kind == Value::Text || (!text && v.kind == Value::Blob);
    if (!asStored && stmt->dataOffset == 0) stmt->dataText = valueText(v);
    const std::string& bytes = asStored ? v.s : stmt->dataText;
    size_t remaining = bytes.size() - stmt->dataOffset;
    if (indicator) *indicator = static_cast<SQLLEN>(remaining);
    size_t room = bufferLength <= 0 || !target ? 0 : static_cast<size_t>(bufferLength) - (text ? 1 : 0);
    size_t n = std::min(remaining, room);
    if (target && bufferLength > 0) {
      std::memcpy(target, bytes.data() + stmt->dataOffset, n);
      if (text) static_cast<char*>(target)[n] = 0;
    }
    stmt->dataOffset += n;
    if (n < remaining && stmt->noTotal && indicator) *indicator = SQL_NO_TOTAL;
    if (n < remaining) {
      stmt->diags.add("01004", 0, "String data, right truncated");
      stmt->diags.code = SQL_SUCCESS_WITH_INFO;
      return SQL_SUCCESS_WITH_INFO;
    }
    stmt->dataDone = true;
    return SQL_SUCCESS;
  }
  return numberOut(stmt, v, cType, target, indicator);
}

ERP_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (count) *count = !r ? -1 : r->columns.empty() ? static_cast<SQLLEN>(r->affected) : -1;
  return SQL_SUCCESS;
}
