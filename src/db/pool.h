// The ODBC connection pool and the statement calls on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sql.h>
#include <sqlext.h>

#include "db/statements.h"

namespace pos {

// Whether an ODBC call succeeded: SQL_SUCCESS or SQL_SUCCESS_WITH_INFO.
inline bool odbcSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One slot of the pool. A slot without a connection (it never connected, or its reconnect
// failed) or whose link failed is down; it is connected again when it is next needed: a lost
// link at once, a slot whose last connect attempt failed once a reconnect interval has passed.
struct DbPool;

struct DbConnection {
  DbPool* pool = nullptr;  // the pool the slot belongs to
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
  std::function<void()> onFirstReached;
  bool reached = false;
  // Runs at the start of every acquire, before the caller may block on the database: the server
  // sends the replies it has gathered so far, so that none waits behind a slow statement.
  std::function<void()> beforeBorrow;

  ~DbPool();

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

// The connection string built from the MSSQL_* settings (values quoted where needed).
std::string buildConnectionString();

}  // namespace pos
