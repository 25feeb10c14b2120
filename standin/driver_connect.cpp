// Connecting, connection attributes and transactions of the stand-in ODBC driver.
#include <cstring>

#include "driver.h"
#include "faults.h"

namespace erp {

namespace {

// The cast matters: std::toupper is undefined for a negative char, which a byte above 127 is where
// char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits "KEY=value;KEY={va;lue}};..." into upper-cased keys and values; a value in braces may hold
// ";" and "}}" stands for "}". False for a brace that is never closed.
bool parseConnectionString(const std::string& text, std::map<std::string, std::string>& out,
                           std::vector<std::string>& order) {
  // Each pass takes one segment, with i at its start. In "SERVER=db;;UID=a" the first pass stores
  // SERVER=db and sets i to 10, the second skips the empty segment there, and the third starts at
  // UID.
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    // No "=" comes before the next ";", so this segment has no value. Blank ones, as from ";;" or
    // a trailing ";", are skipped; other text makes the whole string malformed.
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      if (!trim(text.substr(i, semi == std::string::npos ? std::string::npos : semi - i)).empty()) return false;
      if (semi == std::string::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key = upper(trim(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < n && text[i] == ' ') ++i;
    std::string value;
    // Braces count only as the first character after the blanks. "{a;b}}c}" gives "a;b}c": the ";"
    // is plain text here, the doubled brace yields one, and the single brace closes the value.
    if (i < n && text[i] == '{') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '}') {
          if (i + 1 < n && text[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        value += text[i++];
      }
      if (!closed) return false;
      while (i < n && text[i] == ' ') ++i;
      // After the closing brace only spaces may come before the ";" or the end, so "{a}b" is
      // refused rather than cut to "a".
      if (i < n && text[i] != ';') return false;
      if (i < n) ++i;
    } else {
      size_t end = text.find(';', i);
      // A value without braces loses its outer blanks; one that needs them, or a ";", has to be
      // written in braces.
      value = trim(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? n : end + 1;
    }
    if (key.empty()) return false;
    // order holds a repeated key once, at its first place, so an unknown keyword given twice
    // yields one warning in connect.
    if (!out.count(key)) order.push_back(key);
    out[key] = value;  // the last occurrence wins, as with the real driver
  }
  return true;
}

// Only value is upper-cased, so the allowed words must be given in upper case.
bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  std::string v = upper(value);
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

// Works on local handles until the login is accepted: a refused attempt changes nothing in dbc but
// its diagnostics, and the same handle can try again.
SQLRETURN connect(Dbc* dbc, const std::string& text) {
  Diags& d = dbc->diags;
  std::map<std::string, std::string> keys;
  std::vector<std::string> order;
  if (!parseConnectionString(text, keys, order))
    return fail(d, "08001", 0, "Neither DSN nor SERVER keyword supplied or the connection string is malformed");
  static const std::set<std::string> known = {"DRIVER", "DSN", "SERVER", "ADDRESS", "DATABASE", "UID", "PWD",
                                              "ENCRYPT", "TRUSTSERVERCERTIFICATE", "APP", "WSID", "LANGUAGE",
                                              "APPLICATIONINTENT", "MULTISUBNETFAILOVER", "TRUSTED_CONNECTION"};
  bool info = false;
  // An unknown keyword is a warning and does not stop the connect. The records are added now,
  // while the return code waits until the end, because a later check may still fail the call.
  for (const std::string& k : order) {
    if (!known.count(k)) {
      d.add("01S00", 0, "Invalid connection string attribute");
      info = true;
    }
  }
  if (keys.count("ENCRYPT") &&
      !oneOf(keys["ENCRYPT"], {"YES", "NO", "TRUE", "FALSE", "MANDATORY", "OPTIONAL", "STRICT"}))
    return fail(d, "08001", 0, "Invalid value specified for connection string attribute 'Encrypt'");
  if (keys.count("TRUSTSERVERCERTIFICATE") && !oneOf(keys["TRUSTSERVERCERTIFICATE"], {"YES", "NO", "TRUE", "FALSE"}))
    return fail(d, "08001", 0, "Invalid value specified for connection string attribute 'TrustServerCertificate'");
  if (!keys.count("SERVER") || keys["SERVER"].empty())
    return fail(d, "08001", 0, "Neither DSN nor SERVER keyword supplied");

  std::string database = keys.count("DATABASE") ? keys["DATABASE"] : "";
  std::string user = keys.count("UID") ? keys["UID"] : "";
  std::string password = keys.count("PWD") ? keys["PWD"] : "";
  std::string error;
  SqliteHandle control = database.empty() ? nullptr : openControl(database, error);

  // A fault of stage "connect" stands for an unreachable server.
  if (control) {
    // Faults are taken before the data files are opened and the login is checked, so an injected
    // one wins over a wrong database or password. The cache is a local one because dbc has no
    // control connection yet, and it ends with this block, before control is handed over.
    StatementCache statements{control.get(), {}};
    std::vector<FaultRow> faults = takeFaults(statements, "connect", text);
    if (!faults.empty()) return failInjected(d, faults.front());
  }
  SqliteHandle data = database.empty() ? nullptr : openData(database, error);
  if (data && !installDatetimeChecks(data.get(), error)) data.reset();
  // A missing DATABASE, files that do not open and failed datetime checks all end here. The client
  // gets two records, 4060 first and then 18456, whereas a wrong password gives 18456 alone.
  if (!data) {
    d.add("42000", 4060, "Cannot open database \"" + database + "\" requested by the login. The login failed.");
    return fail(d, "28000", 18456, "Login failed for user '" + user + "'.");
  }
  if (!checkLogin(data.get(), user, password)) return fail(d, "28000", 18456, "Login failed for user '" + user + "'.");

  // The order matters: compiled statements belong to the connection they were made on, so the
  // caches are emptied before the handles are replaced and then pointed at the new ones.
  dbc->dataStatements.clear();
  dbc->controlStatements.clear();
  dbc->data = std::move(data);
  dbc->control = std::move(control);
  dbc->dataStatements.db = dbc->data.get();
  dbc->controlStatements.db = dbc->control.get();
  dbc->database = database;
  dbc->user = user;
  dbc->server = keys["SERVER"];
  // Needs the control cache set above, and comes before the first journal call so that the connect
  // entry can carry the new number.
  dbc->number = nextConnectionNumber(dbc->controlStatements);
  dbc->connected = true;
  dbc->autocommit = true;
  dbc->inTransaction = false;
  dbc->lost = false;
  dbc->nocount = false;
  dbc->xactAbort = false;
  journal(dbc, "connect", "UID=" + user + ";DATABASE=" + database, {}, true, "ok");
  if (info) {
    d.code = SQL_SUCCESS_WITH_INFO;
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

}  // namespace

// Ends the transaction of one connection, for SQLEndTran on a connection handle as well as for
// each connection of an environment.
SQLRETURN endTran(Dbc* dbc, SQLSMALLINT completion) {
  dbc->diags.clear();
  if (!dbc->connected) return fail(dbc->diags, "08003", 0, "Connection not open");
  if (dbc->lost) return lostLink(dbc->diags);
  if (completion != SQL_COMMIT && completion != SQL_ROLLBACK)
    return fail(dbc->diags, "HY012", 0, "Invalid transaction operation code");
  bool commit = completion == SQL_COMMIT;
  // In manual-commit mode the SQLite transaction begins only with the first executed step. Until
  // then there is nothing to end, so the call succeeds without a journal entry and without the
  // busy check below.
  if (dbc->autocommit || !dbc->inTransaction) return SQL_SUCCESS;
  // Passing null leaves no statement out of the search: an unread result on any statement of the
  // connection blocks both commit and rollback.
  if (otherBusyStatement(dbc, nullptr))
    return fail(dbc->diags, "HY000", 0, "Connection is busy with results for another command");
  std::string error;
  bool ok = endTransaction(dbc, commit, error);
  // Written after the outcome is known, and through the control connection, which is always in
  // autocommit, so the entry of a rollback is not itself rolled back.
  journal(dbc, commit ? "commit" : "rollback", "", {}, ok, ok ? "ok" : error);
  publishDriverTime(dbc);
  if (!ok) return fail(dbc->diags, "40001", 1205, "Transaction could not be committed and was rolled back: " + error);
  return SQL_SUCCESS;
}

}  // namespace erp

using namespace erp;

ERP_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength, SQLCHAR* out,
                                              SQLSMALLINT outMax, SQLSMALLINT* outLength, SQLUSMALLINT) {
  DriverTimer timer;
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  if (dbc->connected) return fail(dbc->diags, "08002", 0, "Connection name in use");
  if (!in) return fail(dbc->diags, "HY009", 0, "Invalid use of null pointer");
  // The length is either SQL_NTS for a zero-terminated string or a byte count, in which case no
  // terminator is needed.
  std::string text = inLength == SQL_NTS ? std::string(reinterpret_cast<const char*>(in))
                                         : std::string(reinterpret_cast<const char*>(in), static_cast<size_t>(inLength));
  SQLRETURN rc = connect(dbc, text);
  if (SQL_SUCCEEDED(rc) && out) {
    // The client gets back the string it passed in, not a completed one. A cut copy turns success
    // into success with info, but the connection stays open.
    SQLRETURN copied = copyOut(dbc->diags, text, out, outMax, outLength);
    if (copied == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS_WITH_INFO;
  }
  return rc;
}

ERP_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                                        SQLSMALLINT) {
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  return fail(dbc->diags, "IM001", 0, "Driver does not support this function: connect with SQLDriverConnect");
}

ERP_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
  DriverTimer timer;
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  if (!dbc->connected) return fail(dbc->diags, "08003", 0, "Connection not open");
  // The server ends the session; an open transaction is rolled back with it.
  std::string error;
  endTransaction(dbc, false, error);
  // Disconnecting ends the statement handles too, so the application must not use or free them
  // afterwards.
  for (Stmt* s : dbc->stmts) delete s;
  dbc->stmts.clear();
  if (!dbc->lost) journal(dbc, "disconnect", "", {}, true, "ok");
  // Has to run while the control connection is open, since the counters are stored there.
  publishDriverTime(dbc);
  // Statements go before their connections: SQLite does not fully close a connection that still
  // has unfinalized statements.
  dbc->dataStatements.clear();
  dbc->controlStatements.clear();
  dbc->data.reset();
  dbc->control.reset();
  dbc->connected = false;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  DriverTimer timer;
  if (!handle) return SQL_INVALID_HANDLE;
  if (type == SQL_HANDLE_DBC) return endTran(static_cast<Dbc*>(handle), completion);
  if (type != SQL_HANDLE_ENV) return SQL_INVALID_HANDLE;
  Env* env = static_cast<Env*>(handle);
  env->diags.clear();
  std::vector<Dbc*> dbcs;
  {
    // The set is copied so that the lock is not held while the transactions end, which can take
    // time.
    std::lock_guard<std::mutex> lock(env->mutex);
    dbcs.assign(env->dbcs.begin(), env->dbcs.end());
  }
  SQLRETURN rc = SQL_SUCCESS;
  // One failure does not stop the loop, and connections already committed stay committed, so this
  // is no atomic commit across connections. The error records are on the connection that failed.
  // Unconnected handles are skipped, as endTran would answer 08003 for them.
  for (Dbc* dbc : dbcs)
    if (dbc->connected && !SQL_SUCCEEDED(endTran(dbc, completion))) rc = SQL_ERROR;
  return rc;
}

ERP_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  // Integer attributes arrive in the pointer argument itself, not in memory it points to.
  SQLULEN v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  switch (attribute) {
    case SQL_ATTR_AUTOCOMMIT: {
      bool on = v == SQL_AUTOCOMMIT_ON;
      // On a lost link only a real change of mode fails; setting the mode already in force still
      // succeeds.
      if (dbc->connected && dbc->lost && on != dbc->autocommit) return lostLink(dbc->diags);
      if (on && !dbc->autocommit) {
        // Turning autocommit back on commits the open transaction.
        std::string error;
        // Read before the transaction ends, so that a commit is journaled only when one had really
        // begun.
        bool wasOpen = dbc->inTransaction;
        bool ok = endTransaction(dbc, true, error);
        if (wasOpen) journal(dbc, "commit", "", {}, ok, ok ? "ok" : error);
        // The mode changes even when the commit failed; the caller gets 40001 and is in autocommit
        // from then on.
        dbc->autocommit = true;
        if (!ok) return fail(dbc->diags, "40001", 1205, "Transaction could not be committed: " + error);
      } else if (!on && dbc->autocommit) {
        // No SQLite transaction starts here. The "begin" entry marks the change of mode, and the
        // write lock is taken by the first step that runs.
        dbc->autocommit = false;
        if (dbc->connected) journal(dbc, "begin", "", {}, true, "ok");
      }
      return SQL_SUCCESS;
    }
    case SQL_ATTR_LOGIN_TIMEOUT: dbc->loginTimeout = static_cast<SQLUINTEGER>(v); return SQL_SUCCESS;
    // Accepted without effect, and no value is kept: SQLGetConnectAttr answers isolation level and
    // access mode with constants.
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_TXN_ISOLATION:
    case SQL_ATTR_PACKET_SIZE:
    case SQL_ATTR_ACCESS_MODE:
    case SQL_ATTR_QUIET_MODE:
    case SQL_ATTR_ODBC_CURSORS:
    case SQL_ATTR_TRACE:
    case SQL_ATTR_ANSI_APP: return SQL_SUCCESS;
    default: return unknownAttribute(dbc->diags);
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length,
                                               SQLINTEGER* outLength) {
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  // Writes a 32-bit value, so the client's buffer must hold four bytes; either pointer may be
  // null.
  auto put = [&](SQLUINTEGER v) {
    if (value) std::memcpy(value, &v, sizeof v);
    if (outLength) *outLength = sizeof v;
    return SQL_SUCCESS;
  };
  switch (attribute) {
    case SQL_ATTR_AUTOCOMMIT: return put(dbc->autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    // A handle that is not connected counts as dead as well, not only one whose link was lost.
    case SQL_ATTR_CONNECTION_DEAD: return put(dbc->lost || !dbc->connected ? SQL_CD_TRUE : SQL_CD_FALSE);
    case SQL_ATTR_TXN_ISOLATION: return put(SQL_TXN_READ_COMMITTED);
    case SQL_ATTR_LOGIN_TIMEOUT: return put(dbc->loginTimeout);
    case SQL_ATTR_ACCESS_MODE: return put(SQL_MODE_READ_WRITE);
    case SQL_ATTR_CURRENT_CATALOG: {
      SQLSMALLINT shortLength = 0;
      // copyOut takes a 16-bit length, so a larger buffer size is capped first: 40000 becomes
      // 32767 instead of turning negative in the cast.
      SQLRETURN rc = copyOut(dbc->diags, dbc->database, static_cast<SQLCHAR*>(value),
                             static_cast<SQLSMALLINT>(std::min<SQLINTEGER>(length, 32767)), &shortLength);
      if (outLength) *outLength = shortLength;
      return rc;
    }
    default: return unknownAttribute(dbc->diags);
  }
}
