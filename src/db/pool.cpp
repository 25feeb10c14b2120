// The ODBC connection pool: settings, connection string, borrowing, transactions, shutdown.

#include "db/pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

#include "service/log.h"
#include "service/settings.h"

namespace pos {

namespace {

const char* const kDriverName = "ODBC Driver 18 for SQL Server";
const int kAcquireRounds = 300;
const long kAcquireSleepNanos = 10L * 1000 * 1000;
// One connect attempt may hold the event loop this long, however the server fails to answer.
const SQLULEN kLoginTimeoutSeconds = 5;

struct DbSettings {
  std::string server;
  int port = 1433;
  // False for a named instance: the driver finds its port through the SQL Server Browser, which
  // it asks only when the connection string names no port.
  bool withPort = true;
  std::string database;
  std::string user;
  std::string password;
  std::string encrypt;
  std::string trust;
  int poolSize = 1;
  int queryTimeout = 15;
};

DbSettings readDbSettings() {
  DbSettings s;
  s.server = envString("MSSQL_SERVER", "localhost");
  s.port = envInt("MSSQL_PORT", 1433);
  const char* port = getenv("MSSQL_PORT");
  s.withPort = port ? *port != '\0' : s.server.find('\\') == std::string::npos;
  s.database = envString("MSSQL_DATABASE", "quorvane");
  s.user = envString("MSSQL_USER", "");
  s.password = envString("MSSQL_PASSWORD", "");
  s.encrypt = envString("MSSQL_ENCRYPT", "true") == "false" ? "Optional" : "yes";
  s.trust = envString("MSSQL_TRUST_SERVER_CERTIFICATE", "false") == "true" ? "yes" : "no";
  s.poolSize = envInt("MSSQL_POOL_SIZE", 1);
  // A negative value would silently mean "no limit" to the driver; 0 says so on purpose.
  s.queryTimeout = envInt("MSSQL_QUERY_TIMEOUT", 15);
  if (s.queryTimeout < 0) s.queryTimeout = 15;
  return s;
}

// A value that the driver's parser would split or misread goes in braces, each "}" doubled;
// any other value is inserted as it stands.
std::string connectionValue(const std::string& value) {
  bool needsBraces = value.find_first_of(";}") != std::string::npos ||
                     (!value.empty() && value.front() == '{');
  if (!needsBraces) return value;
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  quoted += '}';
  return quoted;
}

std::string connectionString(const DbSettings& s) {
  // The host and its port are one value: braces, where needed, go around both.
  return std::string("DRIVER={") + kDriverName + "};SERVER=" +
         connectionValue(s.withPort ? s.server + "," + std::to_string(s.port) : s.server) +
         ";DATABASE=" + connectionValue(s.database) +
         ";UID=" + connectionValue(s.user) + ";PWD=" + connectionValue(s.password) +
         ";Encrypt=" + s.encrypt + ";TrustServerCertificate=" + s.trust + ";";
}

// Sleeps 10 ms; a sleep cut short by a signal goes on for the time that remains.
void sleepOneRound() {
  timespec remaining{0, kAcquireSleepNanos};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Writes the diagnostic records; a secret that a driver echoes back is masked in the message.
void logDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation,
                    const std::string& secret) {
  SQLCHAR state[6];
  SQLCHAR message[512];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLSMALLINT record = 1;
  while (odbcSucceeded(SQLGetDiagRec(handleType, handle, record, state, &native, message,
                                     sizeof message, &length))) {
    std::string text = reinterpret_cast<const char*>(message);
    if (!secret.empty()) {
      const std::string mask = maskSecretValue(secret);
      for (size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
    }
    logMessage(LogLevel::WARN, "ODBC %s: %s - %s (%d)", operation, reinterpret_cast<const char*>(state),
               text.c_str(), static_cast<int>(native));
    record++;
  }
  if (record == 1) logMessage(LogLevel::WARN, "ODBC %s failed (no diag)", operation);
}

// Ends the open transaction and puts the connection back into autocommit mode. A failed
// SQLEndTran is reported, and its link checked, before the autocommit call, which would clear
// its diagnostics.
bool endTransaction(DbPool& pool, DbConnection* conn, SQLSMALLINT completion, const char* operation) {
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, conn->dbc, completion);
  bool ok = odbcSucceeded(rc);
  if (!ok) {
    reportOdbcFailure(SQL_HANDLE_DBC, conn->dbc, operation);
    pool.noteFailedCall(conn, SQL_HANDLE_DBC, conn->dbc);
  }
  SQLSetConnectAttr(conn->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    SQL_IS_UINTEGER);
  conn->inTransaction = 0;
  return ok;
}

// True when one of the handle's diagnostic records has an SQLSTATE that starts with prefix:
// "08" for a link failure (connection exception: link failure, connection not open, connect
// refused), "HYT00" for an expired query timeout.
bool hasDiagState(SQLSMALLINT handleType, SQLHANDLE handle, const char* prefix) {
  if (handle == SQL_NULL_HANDLE) return false;
  SQLCHAR state[6];
  SQLCHAR message[8];  // only the state is wanted; a cut message is fine
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT record = 1;; record++) {
    if (!odbcSucceeded(SQLGetDiagRec(handleType, handle, record, state, &native, message,
                                     sizeof message, &length)))
      return false;
    if (std::strncmp(reinterpret_cast<const char*>(state), prefix, std::strlen(prefix)) == 0) return true;
  }
}

bool connectionDead(SQLHDBC dbc) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  return odbcSucceeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)) &&
         dead == SQL_CD_TRUE;
}

// Frees the slot's handles; its flags stay.
void closeSlot(DbConnection& slot) {
  if (slot.stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, slot.stmt);
  if (slot.dbc != SQL_NULL_HDBC) {
    SQLDisconnect(slot.dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, slot.dbc);
  }
  slot.stmt = SQL_NULL_HSTMT;
  slot.dbc = SQL_NULL_HDBC;
}

// Run once on every connection, right after it is opened: row counts of procedures are no
// results, and a statement that fails inside a transaction rolls all of it back, so that a
// failed or cancelled statement cannot leave half its work in an order.
const char* const kSessionOptionsSql = "SET NOCOUNT ON;SET XACT_ABORT ON";

// The options are sent as a batch of their own: a prepared statement is run by the driver as a
// call (sp_prepexec), and SQL Server restores the SET options of a call when it returns.
bool setSessionOptions(DbPool& pool, DbConnection& slot) {
  SQLHSTMT stmt = slot.stmt;
  if (stmt == SQL_NULL_HSTMT) {
    reportOdbcFailure(SQL_HANDLE_STMT, stmt, "prepare");
    return false;
  }
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSessionOptionsSql)), SQL_NTS);
  bool ok = odbcSucceeded(rc) || rc == SQL_NO_DATA;
  if (!ok) {
    reportOdbcFailure(SQL_HANDLE_STMT, stmt, "execute");
    pool.noteFailedCall(&slot, SQL_HANDLE_STMT, stmt);
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  return ok;
}

// One connect attempt for a slot without handles. A failure is logged under "connect[index]"
// once per outage of the slot, and leaves the slot without handles.
bool openSlot(DbPool& pool, DbConnection& slot, size_t index) {
  slot.lastFailedConnect = std::chrono::steady_clock::now();
  if (!odbcSucceeded(SQLAllocHandle(SQL_HANDLE_DBC, pool.env, &slot.dbc))) {
    slot.dbc = SQL_NULL_HDBC;
    return false;
  }
  SQLSetConnectAttr(slot.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds),
                    SQL_IS_UINTEGER);
  SQLRETURN rc = SQLDriverConnect(
      slot.dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(pool.connectionString.c_str())),
      SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_COMPLETE);
  if (!odbcSucceeded(rc)) {
    if (!slot.failureLogged) {
      std::string operation = "connect[" + std::to_string(index) + "]";
      logDiagnostics(SQL_HANDLE_DBC, slot.dbc, operation.c_str(), pool.password);
      slot.failureLogged = 1;
    }
    SQLFreeHandle(SQL_HANDLE_DBC, slot.dbc);
    slot.dbc = SQL_NULL_HDBC;
    return false;
  }
  if (!odbcSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, slot.dbc, &slot.stmt))) {
    slot.stmt = SQL_NULL_HSTMT;
  } else {
    // The attribute stays on the handle, so it holds for every statement run on it.
    SQLSetStmtAttr(slot.stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(pool.queryTimeoutSeconds)), 0);
  }
  SQLSetConnectAttr(slot.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    SQL_IS_UINTEGER);
  slot.linkLost = 0;
  slot.inTransaction = 0;
  slot.timedOut = 0;
  if (!setSessionOptions(pool, slot)) {
    closeSlot(slot);
    slot.linkLost = 0;
    return false;
  }
  slot.failureLogged = 0;
  slot.lastFailedConnect = {};
  return true;
}

bool slotUp(const DbConnection& slot) { return slot.dbc != SQL_NULL_HDBC && !slot.linkLost; }

bool anyInUse(DbPool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (const DbConnection& slot : pool.connections) {
    if (slot.inUse) return true;
  }
  return false;
}

// The slot stays lent to its holder, whose statements go on failing; it is connected again when
// it is next needed.
void markLinkLost(DbPool& pool, DbConnection* conn) {
  conn->linkLost = 1;
  long index = static_cast<long>(conn - pool.connections.data());
  logMessage(LogLevel::WARN, "ODBC pool: connection %ld to %s/%s lost", index, pool.server.c_str(),
             pool.database.c_str());
}

}  // namespace

std::string buildConnectionString() { return connectionString(readDbSettings()); }

void logOdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation) {
  logDiagnostics(handleType, handle, operation, std::string());
}

void reportOdbcFailure(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation) {
  if (handle == SQL_NULL_HANDLE) {
    logMessage(LogLevel::WARN, "ODBC %s failed (no handle)", operation);
    return;
  }
  logOdbcDiagnostics(handleType, handle, operation);
}

DbPool::~DbPool() { shutdown(); }

int DbPool::connect() {
  shutdown();  // a repeated connect starts from nothing instead of leaking the first pool
  reached = false;
  if (!odbcSucceeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    env = SQL_NULL_HENV;
    return -1;
  }
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);

  DbSettings settings = readDbSettings();
  if (settings.user.empty()) {
    logMessage(LogLevel::WARN, "MSSQL_USER not set, skipping DB connection");
    return -1;
  }
  connectionString = pos::connectionString(settings);
  queryTimeoutSeconds = settings.queryTimeout;
  server = settings.server;
  database = settings.database;
  password = settings.password;
  if (settings.withPort) {
    logMessage(LogLevel::INFO, "ODBC connecting to %s:%d/%s as %s", settings.server.c_str(), settings.port,
               settings.database.c_str(), settings.user.c_str());
  } else {
    logMessage(LogLevel::INFO, "ODBC connecting to %s/%s as %s", settings.server.c_str(),
               settings.database.c_str(), settings.user.c_str());
  }

  // A size that cannot be allocated gives no slots, like a size of 0.
  if (settings.poolSize > 0) {
    try {
      connections.resize(static_cast<size_t>(settings.poolSize));
    } catch (const std::bad_alloc&) {
      connections.clear();
    } catch (const std::length_error&) {
      connections.clear();
    }
  }

  int connected = 0;
  for (size_t i = 0; i < connections.size(); i++) {
    connections[i].pool = this;
    if (openSlot(*this, connections[i], i)) connected++;
  }

  if (connected == 0) {
    logMessage(LogLevel::ERROR, "no ODBC connections established");
    return -1;
  }
  logMessage(LogLevel::OK, "ODBC pool: %d connections to %s/%s", connected, server.c_str(), database.c_str());
  reached = true;
  if (onFirstReached) onFirstReached();
  return 0;
}

DbConnection* DbPool::acquire() {
  if (beforeBorrow) beforeBorrow();
  // One connect attempt per call at most: the other down slots are tried by later borrows.
  bool attempted = false;
  auto due = [&](const DbConnection& slot) {
    return !attempted && !slot.inUse && !slotUp(slot) &&
           std::chrono::steady_clock::now() - slot.lastFailedConnect >= reconnectInterval;
  };
  for (int round = 0; round < kAcquireRounds; round++) {
    for (;;) {
      DbConnection* slot = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (DbConnection& candidate : connections) {
          if (!candidate.inUse && slotUp(candidate)) {
            slot = &candidate;
            break;
          }
        }
        for (size_t i = 0; !slot && i < connections.size(); i++) {
          if (due(connections[i])) slot = &connections[i];
        }
        if (slot) slot->inUse = 1;
      }
      if (!slot) break;
      size_t index = static_cast<size_t>(slot - connections.data());

      // A link that broke while the slot was free shows only in the driver's state; such a slot
      // is connected again at once.
      if (slotUp(*slot) && connectionDead(slot->dbc)) markLinkLost(*this, slot);
      if (slotUp(*slot)) return slot;
      if (attempted) {
        release(slot);
        continue;
      }
      attempted = true;
      closeSlot(*slot);
      if (!openSlot(*this, *slot, index)) {
        release(slot);
        continue;
      }
      logMessage(LogLevel::OK, "ODBC pool: %d connections to %s/%s", connectedCount(), server.c_str(),
                 database.c_str());
      if (reached || !onFirstReached) {
        reached = true;
        return slot;
      }
      // What start-up would have loaded runs now, on the pool; then the scan starts again.
      reached = true;
      release(slot);
      onFirstReached();
    }
    // Only a lent slot can come back by waiting; when every slot is down and none may be tried
    // yet, waiting would hold the event loop for nothing.
    if (!connections.empty() && !anyInUse(*this)) return nullptr;
    sleepOneRound();
  }
  return nullptr;
}

void DbPool::release(DbConnection* conn) {
  if (!conn) return;
  if (conn->inTransaction) {
    SQLEndTran(SQL_HANDLE_DBC, conn->dbc, SQL_ROLLBACK);
    SQLSetConnectAttr(conn->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      SQL_IS_UINTEGER);
    conn->inTransaction = 0;
    logMessage(LogLevel::WARN, "ODBC: rolled back uncommitted transaction on connection release");
  }
  std::lock_guard<std::mutex> lock(mutex);
  conn->inUse = 0;
}

bool DbPool::beginTransaction(DbConnection* conn) {
  if (!conn) return false;
  if (conn->inTransaction) {
    logMessage(LogLevel::WARN, "ODBC begin: connection already in transaction");
    return false;
  }
  SQLRETURN rc = SQLSetConnectAttr(conn->dbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER);
  if (!odbcSucceeded(rc)) {
    reportOdbcFailure(SQL_HANDLE_DBC, conn->dbc, "begin");
    noteFailedCall(conn, SQL_HANDLE_DBC, conn->dbc);
    return false;
  }
  conn->inTransaction = 1;
  return true;
}

bool DbPool::commit(DbConnection* conn) {
  if (!conn || !conn->inTransaction) return false;
  return endTransaction(*this, conn, SQL_COMMIT, "commit");
}

bool DbPool::rollback(DbConnection* conn) {
  if (!conn || !conn->inTransaction) return true;
  return endTransaction(*this, conn, SQL_ROLLBACK, "rollback");
}

void DbPool::shutdown() {
  for (DbConnection& slot : connections) closeSlot(slot);
  connections.clear();
  if (env != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    env = SQL_NULL_HENV;
  }
}

void DbPool::noteFailedCall(DbConnection* conn, SQLSMALLINT handleType, SQLHANDLE handle) {
  if (!conn) return;
  if (hasDiagState(handleType, handle, "HYT00")) conn->timedOut = 1;
  if (!slotUp(*conn)) return;
  if (hasDiagState(handleType, handle, "08") || connectionDead(conn->dbc)) markLinkLost(*this, conn);
}

int DbPool::connectedCount() {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const DbConnection& slot : connections) n += slotUp(slot) ? 1 : 0;
  return n;
}

DbLease::DbLease(DbPool& p) : conn(p.acquire()), pool(&p) {}

DbLease::~DbLease() {
  if (conn) pool->release(conn);
}

}  // namespace pos
