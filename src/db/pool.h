// The ODBC connection pool, statement parameters and result rows.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sql.h>
#include <sqlext.h>

// One statement parameter. Type codes: 0 int32, 1 int64, 2 and 3 double,
// 4 and 6 text, 5 boolean; any other code binds an empty VARCHAR.
struct SqlParam {
  int32_t type = 0;
  std::string text;
  int64_t intValue = 0;
  double realValue = 0;
  bool isNull = false;
};

inline SqlParam sqlInt(int64_t v) { return SqlParam{0, {}, v, 0, false}; }
inline SqlParam sqlBigInt(int64_t v) { return SqlParam{1, {}, v, 0, false}; }
inline SqlParam sqlReal(double v) { return SqlParam{3, {}, 0, v, false}; }
inline SqlParam sqlText(std::string v) { return SqlParam{4, std::move(v), 0, 0, false}; }
inline SqlParam sqlNull(int32_t type) { return SqlParam{type, {}, 0, 0, true}; }

// One result column: kind 0 NULL, 1 integer, 2 real, 3 text, 4 binary.
struct DbColumn {
  int32_t kind = 0;
  int64_t intValue = 0;
  double realValue = 0;
  std::string text;
  std::vector<uint8_t> bytes;

  // text as a base-10 int32; throws std::invalid_argument or std::out_of_range.
  int textToInt() const;
};

using DbRow = std::vector<DbColumn>;
using DbRows = std::vector<DbRow>;

struct DbConnection {
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  uint8_t inUse = 0;
  uint8_t inTransaction = 0;
};

// The pool owns every handle of its slots; slots are lent out as pointers, so the slot list is
// set up once by connect and not resized while connections are lent. The destructor shuts the
// pool down; shutdown may run any number of times.
struct DbPool {
  SQLHENV env = SQL_NULL_HENV;
  std::vector<DbConnection> connections;
  std::mutex mutex;  // guards the inUse flags only

  ~DbPool();

  static DbPool& instance();

  // 0 when at least one slot connected, -1 otherwise; logs its own reasons.
  int connect();
  // A free connected slot, marked in use; null after about 3 s without one.
  DbConnection* acquire();
  void release(DbConnection* conn);
  bool beginTransaction(DbConnection* conn);
  bool commit(DbConnection* conn);
  bool rollback(DbConnection* conn);
  void shutdown();

  bool execute(DbConnection* conn, const std::string& sql, const std::vector<SqlParam>& params,
               DbRows& rows);
  bool executeNoParams(DbConnection* conn, const std::string& sql, DbRows& rows);
  bool query(const std::string& sql, const std::vector<SqlParam>& params, DbRows& rows);
  bool queryNoParams(const std::string& sql, DbRows& rows);
  int64_t queryScalar(const std::string& sql, const std::vector<SqlParam>& params, int64_t def);
};

// A connection borrowed for one scope; returned to its pool when the scope ends.
struct DbLease {
  DbConnection* conn = nullptr;
  DbPool* pool = nullptr;

  explicit DbLease(DbPool& p);
  ~DbLease();
  DbLease(const DbLease&) = delete;
  DbLease& operator=(const DbLease&) = delete;
};

// Logs the diagnostic records of a failed ODBC call under the operation name.
void logOdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation);

// Reports a failed ODBC call once: its diagnostics, or WARN "ODBC <operation> failed (no handle)"
// when the handle is null.
void reportOdbcFailure(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation);

// Reads the results of an executed statement: the rows of the first result set that has rows.
// False when moving to a later result fails (its diagnostics stay on stmt); a failed row fetch
// only ends the rows.
bool fetchRows(SQLHSTMT stmt, DbRows& rows);

// The connection string built from the MSSQL_* settings (values quoted where needed).
std::string buildConnectionString();
