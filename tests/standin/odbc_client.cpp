/*
 * Runs SQL through the plain ODBC calls and hands back the outcome as C++ values. A Connection
 * opens the environment, connection and statement handles in that order; run() then takes a
 * statement through prepare, bind, execute and fetch on that one statement handle, and each column
 * is turned into text, bytes or null. Return codes and diagnostic records are stored, not thrown,
 * so a caller can examine failures. run() needs a connected Connection, because without one the
 * statement handle is null.
 */
#include "odbc_client.h"

#include <cstring>

namespace erp_test {

// Records are numbered from 1 and read until a call no longer succeeds. Call it right after the
// failing call, since the next ODBC call on the handle discards its records. A message over 1023
// bytes is cut but still counts as a success.
std::vector<DiagRecord> diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {0};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    out.push_back({reinterpret_cast<char*>(state), static_cast<int>(native), reinterpret_cast<char*>(message)});
  }
  return out;
}

Connection::Connection(const std::string& connectionString) {
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // ODBC requires the version to be set before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  connectResult = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connectionString.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                   SQL_DRIVER_COMPLETE);
  // Read after a successful connect as well, because SQL_SUCCESS_WITH_INFO brings warnings with
  // it.
  connectDiags = diagnostics(SQL_HANDLE_DBC, dbc);
  if (connected()) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
}

// Goes backwards through the constructor: the statement is freed first, and the connection has to
// be closed before its handle may be freed.
Connection::~Connection() {
  if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  if (connected()) SQLDisconnect(dbc);
  if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

Param p32(long long v) { return {Param::Int32, v, 0, {}}; }
Param p64(long long v) { return {Param::Int64, v, 0, {}}; }
Param pReal(double v) { return {Param::Real, 0, v, {}}; }
Param pText(std::string v) { return {Param::Text, 0, 0, std::move(v)}; }

namespace {

// SQLGetData() hands out a long value in pieces, so the loop appends until the last piece. A text
// of 10000 bytes gives 8191 and then 1809. A NULL and a failed read both return nullopt.
Cell readColumn(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type) {
  bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  std::string value;
  char buf[8192];
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt, column, binary ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return std::nullopt;
    if (ind == SQL_NULL_DATA) return std::nullopt;
    // For text, the driver ends each piece with a zero byte, which takes one byte of the buffer
    // and must not be appended.
    size_t room = binary ? sizeof buf : sizeof buf - 1;
    // `ind` is the length still left before this call, not the number of bytes in the buffer, and
    // may be unknown (SQL_NO_TOTAL). In both cases a full buffer is what was received.
    size_t got = ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room ? room : static_cast<size_t>(ind);
    value.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  return value;
}

}  // namespace

Outcome run(Connection& c, const std::string& sql, const std::vector<Param>& params) {
  Outcome out;
  out.prepare = SQLPrepare(c.stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
  if (!SQL_SUCCEEDED(out.prepare)) {
    out.diags = diagnostics(SQL_HANDLE_STMT, c.stmt);
    return out;
  }
  // ODBC keeps the bound addresses and reads them at SQLExecute(). The vectors therefore get their
  // full size here; growing them later could move the values away.
  std::vector<SQLLEN> ind(params.size(), 0);
  std::vector<long long> ints(params.size());
  std::vector<int> int32s(params.size());
  std::vector<double> reals(params.size());
  std::vector<unsigned char> bits(params.size());
  static char empty[1] = {0};
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    switch (p.kind) {
      case Param::Int32:
        int32s[i] = static_cast<int>(p.i);
        ind[i] = 4;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 4, 0, &int32s[i], 4, &ind[i]);
        break;
      case Param::Int64:
        ints[i] = p.i;
        ind[i] = 8;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 8, 0, &ints[i], 8, &ind[i]);
        break;
      case Param::Real:
        reals[i] = p.r;
        ind[i] = 8;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 8, 0, &reals[i], 8, &ind[i]);
        break;
      case Param::Bit:
        bits[i] = static_cast<unsigned char>(p.i);
        ind[i] = 1;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &bits[i], 1, &ind[i]);
        break;
      case Param::Text:
        // The text isn't copied: the driver gets the pointer into `params`, which has to stay
        // alive until after execution. With SQL_NTS the value ends at its first zero byte.
        ind[i] = SQL_NTS;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, p.s.empty() ? 1 : p.s.size(), 0,
                         (SQLPOINTER)p.s.c_str(), static_cast<SQLLEN>(p.s.size()), &ind[i]);
        break;
      case Param::NullInt:
        ind[i] = SQL_NULL_DATA;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 4, 0, &int32s[i], 4, &ind[i]);
        break;
      case Param::NullText:
        ind[i] = SQL_NULL_DATA;
        SQLBindParameter(c.stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 1, 0, empty, 0, &ind[i]);
        break;
    }
  }
  out.execute = SQLExecute(c.stmt);
  // SQL_NO_DATA is how ODBC 3 reports an update or delete that touched no row, so it isn't treated
  // as a failure.
  if (!SQL_SUCCEEDED(out.execute) && out.execute != SQL_NO_DATA) {
    out.diags = diagnostics(SQL_HANDLE_STMT, c.stmt);
    return out;
  }
  for (;;) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(c.stmt, &columns);
    // A statement without columns, such as an UPDATE in a batch, adds no table, so results[0] is
    // the first result that has columns.
    if (columns > 0) {
      std::vector<SQLSMALLINT> types;
      for (SQLUSMALLINT col = 1; col <= columns; ++col) {
        SQLSMALLINT t = 0;
        SQLDescribeCol(c.stmt, col, nullptr, 0, nullptr, &t, nullptr, nullptr, nullptr);
        types.push_back(t);
      }
      Table table;
      for (;;) {
        SQLRETURN rc = SQLFetch(c.stmt);
        if (!SQL_SUCCEEDED(rc)) {
          // A fetch that fails midway keeps the rows read so far and adds the records. ok() stays
          // true, as it looks at prepare and execute alone, so callers interested in fetch errors
          // must look at diags.
          if (rc != SQL_NO_DATA) out.diags = diagnostics(SQL_HANDLE_STMT, c.stmt);
          break;
        }
        std::vector<Cell> row;
        for (SQLUSMALLINT col = 1; col <= columns; ++col) row.push_back(readColumn(c.stmt, col, types[col - 1]));
        table.push_back(std::move(row));
      }
      out.results.push_back(std::move(table));
      out.types.push_back(std::move(types));
    }
    if (!SQL_SUCCEEDED(SQLMoreResults(c.stmt))) break;
  }
  // Makes the statement handle ready for the next run: the cursor is closed, and the parameter
  // bindings, which point into vectors about to be destroyed, are dropped.
  SQLFreeStmt(c.stmt, SQL_UNBIND);
  SQLFreeStmt(c.stmt, SQL_CLOSE);
  SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
  return out;
}

}  // namespace erp_test
