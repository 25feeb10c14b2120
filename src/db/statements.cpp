// Statements on pooled connections: parameter binding, execution and result rows.

#include "db/statements.h"

#include <cstring>
#include <string>

#include "db/pool.h"
#include "service/log.h"

namespace pos {

namespace {

const SQLLEN kBinaryChunk = 8192;
const SQLLEN kTextBuffer = 4095;  // holds 4094 bytes and the terminator

// Per-parameter storage that the driver reads at SQLExecute: the narrowed integer, the
// boolean byte, the empty text bound for NULL text, NULL unknown and unknown parameters, and
// the length indicator. The vector is sized once, so addresses stay put.
struct BoundValue {
  SQLINTEGER int32 = 0;
  unsigned char bit = 0;
  char empty[1] = {0};
  SQLLEN indicator = 0;
};

SQLRETURN bindParameter(SQLHSTMT stmt, SQLUSMALLINT number, const SqlParam& p, BoundValue& slot) {
  SQLSMALLINT cType = SQL_C_CHAR;
  SQLSMALLINT sqlType = SQL_VARCHAR;
  SQLULEN columnSize = 1;
  SQLPOINTER value = slot.empty;
  SQLLEN bufferLength = 0;
  switch (p.type) {
    case SqlType::int32:
      slot.int32 = static_cast<SQLINTEGER>(static_cast<uint32_t>(p.intValue));
      cType = SQL_C_SLONG, sqlType = SQL_INTEGER, columnSize = 4, bufferLength = 4;
      value = &slot.int32;
      slot.indicator = 4;
      break;
    case SqlType::int64:
      cType = SQL_C_SBIGINT, sqlType = SQL_BIGINT, columnSize = 8, bufferLength = 8;
      value = const_cast<int64_t*>(&p.intValue);
      slot.indicator = 8;
      break;
    case SqlType::realAlias:
    case SqlType::real:
      cType = SQL_C_DOUBLE, sqlType = SQL_DOUBLE, columnSize = 8, bufferLength = 8;
      value = const_cast<double*>(&p.realValue);
      slot.indicator = 8;
      break;
    case SqlType::text:
    case SqlType::textAlias:
      sqlType = SQL_WVARCHAR;
      columnSize = p.text.empty() ? 1 : p.text.size();
      if (!p.isNull) {
        value = const_cast<char*>(p.text.c_str());
        bufferLength = static_cast<SQLLEN>(p.text.size());
      }
      slot.indicator = SQL_NTS;
      break;
    case SqlType::boolean:
      slot.bit = static_cast<unsigned char>(p.intValue & 0xFF);
      cType = SQL_C_BIT, sqlType = SQL_BIT, columnSize = 1, bufferLength = 1;
      value = &slot.bit;
      slot.indicator = 1;
      break;
    default:
      slot.indicator = 0;
      break;
  }
  if (p.isNull) slot.indicator = SQL_NULL_DATA;
  return SQLBindParameter(stmt, number, SQL_PARAM_INPUT, cType, sqlType, columnSize, 0, value,
                          bufferLength, &slot.indicator);
}

bool isBinaryType(SQLSMALLINT type) {
  return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

// A binary value in 8192-byte pieces; the loop goes on while the driver says more remains.
DbColumn readBinaryColumn(SQLHSTMT stmt, SQLUSMALLINT number) {
  DbColumn column;
  unsigned char chunk[kBinaryChunk];
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, number, SQL_C_BINARY, chunk, kBinaryChunk, &indicator);
    if (!odbcSucceeded(rc) || indicator == SQL_NULL_DATA) break;
    SQLLEN received = (indicator < 0 || indicator > kBinaryChunk) ? kBinaryChunk : indicator;
    // The first piece tells the whole length when the driver knows it: room for it at once.
    if (column.bytes.empty() && indicator > kBinaryChunk) column.bytes.reserve(static_cast<size_t>(indicator));
    column.bytes.insert(column.bytes.end(), chunk, chunk + received);
    if (rc == SQL_SUCCESS) break;
  }
  if (!column.bytes.empty()) column.kind = ColumnKind::binary;
  return column;
}

// Any other value as narrow text, cut to what the 4095-byte buffer holds.
DbColumn readTextColumn(SQLHSTMT stmt, SQLUSMALLINT number) {
  DbColumn column;
  char buffer[kTextBuffer];
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(stmt, number, SQL_C_CHAR, buffer, kTextBuffer, &indicator);
  if (indicator == SQL_NULL_DATA || !odbcSucceeded(rc)) return column;
  SQLLEN length = (indicator < 0 || indicator > kTextBuffer - 1) ? kTextBuffer - 1 : indicator;
  column.kind = ColumnKind::text;
  column.text.assign(buffer, static_cast<size_t>(length));
  return column;
}

// Moves to the next result: 1 there is one, 0 no more results, -1 the driver failed.
int nextResult(SQLHSTMT stmt) {
  SQLRETURN rc = SQLMoreResults(stmt);
  if (odbcSucceeded(rc)) return 1;
  return rc == SQL_NO_DATA ? 0 : -1;
}

enum class FetchOutcome {
  complete,      // every result read as the rules say
  rowFailed,     // a row fetch failed
  resultFailed,  // moving to a later result failed; its diagnostics stay on stmt
};

// Reads every result of an executed statement up to the end of its batch; the rows are those of
// the last result set with columns (our batches end with the SELECT they are written for). With
// strict set, a failed row fetch ends the reading at once (its diagnostics stay on stmt, the
// results after it stay pending); otherwise it only ends the rows of its result, like the end of
// the set, and the outcome says rowFailed unless a later result failed.
FetchOutcome fetchRows(SQLHSTMT stmt, DbRows& rows, bool strict) {
  rows.clear();
  bool rowFailed = false;
  for (;;) {
    SQLSMALLINT count = 0;
    if (!odbcSucceeded(SQLNumResultCols(stmt, &count))) count = 0;
    if (count > 0) {
      std::vector<SQLSMALLINT> types(static_cast<size_t>(count), 0);
      for (SQLSMALLINT c = 0; c < count; c++)
        SQLDescribeCol(stmt, static_cast<SQLUSMALLINT>(c + 1), nullptr, 0, nullptr, &types[c],
                       nullptr, nullptr, nullptr);
      DbRows set;
      SQLRETURN rc;
      while (odbcSucceeded(rc = SQLFetch(stmt))) {
        DbRow row;
        row.reserve(types.size());
        for (SQLSMALLINT c = 0; c < count; c++) {
          SQLUSMALLINT number = static_cast<SQLUSMALLINT>(c + 1);
          row.push_back(isBinaryType(types[c]) ? readBinaryColumn(stmt, number)
                                               : readTextColumn(stmt, number));
        }
        set.push_back(std::move(row));
      }
      if (rc != SQL_NO_DATA) {
        if (strict) return FetchOutcome::rowFailed;
        // The rows read so far stay, as at the end of the set.
        rowFailed = true;
      }
      rows = std::move(set);
    }
    // Every result is read, up to the end of the batch: the statements of a batch after a result
    // set run only when the client moves past it, so stopping early would cancel them.
    int next = nextResult(stmt);
    if (next < 0) return FetchOutcome::resultFailed;
    if (next == 0) return rowFailed ? FetchOutcome::rowFailed : FetchOutcome::complete;
  }
}

// Runs one statement on conn. strictFetch: a failed row fetch fails the statement (order intake,
// where rows missing from a lookup would be taken for rows that do not exist); otherwise the rows
// read before it are the result.
bool runStatement(DbPool& pool, DbConnection* conn, const std::string& sql,
                  const std::vector<SqlParam>& params, DbRows& rows, bool strictFetch) {
  if (!conn) {
    logMessage(LogLevel::WARN, "ODBC execute: no connection");
    return false;
  }
  SQLHSTMT stmt = conn->stmt;
  if (stmt == SQL_NULL_HSTMT) {
    reportOdbcFailure(SQL_HANDLE_STMT, stmt, "prepare");
    return false;
  }
  // Every failure is reported and its link checked while its diagnostics are there; then what
  // the statement left pending is closed, so that the handle is free for the next statement
  // (and a rollback) on this connection.
  auto failed = [&](const char* operation) {
    if (operation) reportOdbcFailure(SQL_HANDLE_STMT, stmt, operation);
    pool.noteFailedCall(conn, SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return false;
  };
  SQLRETURN rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  if (!odbcSucceeded(rc)) return failed("prepare");
  // Bindings left by a statement that failed before its cleanup point at storage that is gone.
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);

  // Lives until fetchRows has finished: the driver reads these addresses at SQLExecute.
  std::vector<BoundValue> bound(params.size());
  for (size_t i = 0; i < params.size(); i++) {
    if (!odbcSucceeded(bindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), params[i], bound[i])))
      return failed("bind");
  }

  rc = SQLExecute(stmt);
  if (!odbcSucceeded(rc) && rc != SQL_NO_DATA) return failed("execute");
  DbRows fetched;
  FetchOutcome outcome = fetchRows(stmt, fetched, strictFetch);
  if (outcome == FetchOutcome::resultFailed) {
    // A later statement of a batch (a failing procedure, a constraint) reports its error only
    // when the driver moves to its result; the batch then failed.
    return failed("execute");
  }
  if (outcome == FetchOutcome::rowFailed && strictFetch) return failed("fetch");
  // A lost link also ends the rows of a lenient statement; that one is not reported.
  if (outcome == FetchOutcome::rowFailed) pool.noteFailedCall(conn, SQL_HANDLE_STMT, stmt);
  SQLFreeStmt(stmt, SQL_UNBIND);
  SQLFreeStmt(stmt, SQL_CLOSE);
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  rows = std::move(fetched);
  return true;
}

}  // namespace

bool DbPool::execute(DbConnection* conn, const std::string& sql, const std::vector<SqlParam>& params,
                     DbRows& rows) {
  return runStatement(*this, conn, sql, params, rows, true);
}

bool DbPool::executeNoParams(DbConnection* conn, const std::string& sql, DbRows& rows) {
  return execute(conn, sql, {}, rows);
}

bool DbPool::query(const std::string& sql, const std::vector<SqlParam>& params, DbRows& rows) {
  DbLease lease(*this);  // returns the connection also when an exception passes
  if (!lease.conn) {
    logMessage(LogLevel::WARN, "ODBC execute: pool exhausted");
    return false;
  }
  return runStatement(*this, lease.conn, sql, params, rows, false);
}

bool DbPool::queryNoParams(const std::string& sql, DbRows& rows) { return query(sql, {}, rows); }

int64_t DbPool::queryScalar(const std::string& sql, const std::vector<SqlParam>& params, int64_t def) {
  DbRows rows;
  if (!query(sql, params, rows)) {
    logMessage(LogLevel::WARN, "ODBC scalar query failed");
    return def;
  }
  if (rows.empty() || rows.front().empty()) return def;
  return columnInt(rows.front().front()).value_or(def);
}

}  // namespace pos
