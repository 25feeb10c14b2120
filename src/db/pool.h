// The ODBC connection pool, statement parameters and result rows.
#pragma once

#include <chrono>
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

// One slot of the pool. A slot without a connection (it never connected, or its reconnect
// failed) or whose link failed is down; it is connected again when it is next needed: a lost
// link at once, a slot whose last connect attempt failed once a reconnect interval has passed.
struct DbConnection {
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  uint8_t inUse = 0;
  uint8_t inTransaction = 0;
  uint8_t linkLost = 0;        // a call on it reported a link failure; its handles are stale
  uint8_t failureLogged = 0;   // this outage's failed connect was logged; later ones are not
  // A call on it failed because its query timeout expired; set by the pool, cleared by the
  // holder that asks (order intake, per order).
  uint8_t timedOut = 0;
  // When the last connect attempt failed; the epoch after a successful one.
  std::chrono::steady_clock::time_point lastFailedConnect{};
};

// The pool owns every handle of its slots; slots are lent out as pointers, so the slot list is
// set up once by connect and not resized while connections are lent. The destructor shuts the
// pool down; shutdown may run any number of times.
struct DbPool {
  SQLHENV env = SQL_NULL_HENV;
  std::vector<DbConnection> connections;
  std::mutex mutex;  // guards the inUse flags only

  // Kept by connect for the reconnects of down slots.
  std::string connectionString;
  std::string server, database, password;
  // Least time between a failed connect attempt of a slot and its next one: 30 s. Only a test
  // build changes it, before the pool connects.
  std::chrono::steady_clock::duration reconnectInterval = std::chrono::seconds(30);
  // MSSQL_QUERY_TIMEOUT, set by connect on every statement handle (0: no limit). While a
  // statement waits, the event loop waits with it.
  int queryTimeoutSeconds = 15;

  // Runs once, when a slot first connects: inside connect, or inside the acquire whose reconnect
  // reaches the database for the first time. It may run statements on the pool.
  void (*onFirstReached)() = nullptr;
  bool reached = false;
  // Runs at the start of every acquire, before the caller may block on the database: the server
  // sends the replies it has gathered so far, so that none waits behind a slow statement.
  void (*beforeBorrow)() = nullptr;

  ~DbPool();

  static DbPool& instance();

  // 0 when at least one slot connected, -1 otherwise; logs its own reasons.
  int connect();
  // A free connected slot, marked in use. When no connected one is free, one down slot that is
  // due is connected again: one connect attempt at most per call, so that a database that is
  // down holds the loop for one login timeout. Null after about 3 s without a slot.
  DbConnection* acquire();
  void release(DbConnection* conn);
  bool beginTransaction(DbConnection* conn);
  bool commit(DbConnection* conn);
  bool rollback(DbConnection* conn);
  void shutdown();

  // After a failed call on conn: an SQLSTATE of class 08 among the handle's diagnostic records,
  // or a connection that the driver reports dead, marks the slot's link lost (logged once);
  // HYT00 (query timeout expired) sets its timedOut flag.
  void noteFailedCall(DbConnection* conn, SQLSMALLINT handleType, SQLHANDLE handle);
  // Connected slots whose link is not known to be lost.
  int connectedCount();

  // On the holder's connection (order intake): a row fetch that fails fails the statement.
  bool execute(DbConnection* conn, const std::string& sql, const std::vector<SqlParam>& params,
               DbRows& rows);
  bool executeNoParams(DbConnection* conn, const std::string& sql, DbRows& rows);
  // On a pooled connection (the sync lists): a row fetch that fails ends the rows, and the rows
  // read before it are the result. The statement is never repeated.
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
FetchOutcome fetchRows(SQLHSTMT stmt, DbRows& rows, bool strict);

// The connection string built from the MSSQL_* settings (values quoted where needed).
std::string buildConnectionString();
