// Handle records of the stand-in ODBC driver, shared by its entry-point files.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faults.h"
#include "registry.h"
#include "store.h"

#define ERP_EXPORT extern "C" __attribute__((visibility("default")))

namespace erp {

struct Diag {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

// The diagnostic records of a handle; every call except the diagnostic calls starts by clearing them.
struct Diags {
  std::vector<Diag> records;
  SQLRETURN code = SQL_SUCCESS;
  int64_t rowCount = 0;

  void clear() {
    records.clear();
    code = SQL_SUCCESS;
  }
  void add(const std::string& state, SQLINTEGER native, const std::string& message) {
    records.push_back({state, native, message});
  }
};

struct Dbc;
struct Stmt;

struct Env {
  Diags diags;
  SQLINTEGER version = SQL_OV_ODBC3;
  std::mutex mutex;  // guards dbcs
  std::set<Dbc*> dbcs;
};

struct Dbc {
  Env* env = nullptr;
  Diags diags;
  SqliteHandle data;     // the ERP files, where transactions run
  SqliteHandle control;  // faults, journal, translations; always autocommit
  // Compiled statements of the two connections; cleared before the handles close.
  StatementCache dataStatements, controlStatements;
  std::string spareBytes;  // room of an earlier large value, reused by Exec::spareBytes
  std::string database, user, server;
  int64_t number = 0;  // connection number in the journal
  bool connected = false;
  bool autocommit = true;
  bool inTransaction = false;  // a manual-commit transaction has begun in SQLite
  bool lost = false;           // the link is gone: every later call fails with 08S01
  // Session options (SET NOCOUNT, SET XACT_ABORT). With nocount, counts are no results; with
  // xactAbort, a statement that fails inside a manual transaction rolls all of it back.
  bool nocount = false, xactAbort = false;
  std::set<Stmt*> stmts;
  SQLUINTEGER loginTimeout = 0;
};

struct ParamBinding {
  SQLSMALLINT cType = SQL_C_CHAR;
  SQLSMALLINT sqlType = SQL_VARCHAR;
  SQLULEN columnSize = 0;
  SQLPOINTER buffer = nullptr;
  SQLLEN bufferLength = 0;
  SQLLEN* indicator = nullptr;
};

struct Stmt {
  Dbc* dbc = nullptr;
  Diags diags;
  std::string sql;
  const Handler* handler = nullptr;
  std::optional<std::string> runtimeTranslation;  // registered by a test in the control area
  bool prepared = false;
  size_t markers = 0;
  std::vector<size_t> tops;
  std::map<SQLUSMALLINT, ParamBinding> params;

  // A batch of SET statements of session options, applied at execute: (option, on).
  std::vector<std::pair<std::string, bool>> sessionOptions;
  // Run by SQLExecDirect rather than prepared: the driver sends a prepared text as a call of
  // its own (sp_prepexec), and SQL Server restores the SET options such a call sets when it
  // returns, so only a directly executed batch of them lasts for the session.
  bool direct = false;

  bool open = false;  // a cursor over results is open
  // The results the client sees, in order; later ones are added as the batch's steps run.
  std::vector<ResultSet> results;
  size_t current = 0;
  std::vector<Value> values;     // parameters of the execution, for its later steps
  std::deque<Handler> later;     // steps of the batch that have not run
  bool procedureRowsets = false;
  int64_t journalEntry = 0;      // the execution's journal entry, updated as the batch goes on
  std::string outcome;           // what the batch's steps gave so far, as the journal says it
  int64_t row = -1;          // row index in the current result, -1 before the first fetch
  int64_t fetchedTotal = 0;  // rows fetched in this execution
  std::optional<FaultRow> fetchFault;
  std::optional<FaultRow> moreResultsFault;  // fails the first SQLMoreResults of this execution
  bool noTotal = false;  // pieces of a long value report SQL_NO_TOTAL instead of the length left

  SQLUSMALLINT dataColumn = 0;  // column of the last SQLGetData, for reading in pieces
  size_t dataOffset = 0;
  bool dataDone = false;
  std::string dataText;  // the column's value as text when it is neither text nor bytes as stored

  int descriptors[4] = {0, 0, 0, 0};  // stand-ins for the implicit descriptor handles
  SQLULEN queryTimeout = 0;
};

inline Stmt* asStmt(SQLHSTMT handle) { return static_cast<Stmt*>(handle); }

// Measures the CPU time spent inside the driver's working calls (connect, prepare, execute, commit,
// disconnect) of this process, so a benchmark can tell the server's own cost from the stand-in's.
// Entry points never call each other, so timers never nest.
struct DriverTimer {
  int64_t start;
  DriverTimer();
  ~DriverTimer();
};
// Adds the time and the number of calls measured since the last call to the control area's counters
// "driver_ns" and "driver_calls" (at commits and disconnects, so they are current whenever a
// transaction has ended).
void publishDriverTime(Dbc* dbc);

// Adds a record and sets the return code; returns it for "return fail(...)".
SQLRETURN fail(Diags& diags, const std::string& state, SQLINTEGER native, const std::string& message);
SQLRETURN lostLink(Diags& diags);
// HY092, the answer to an attribute the driver does not know.
SQLRETURN unknownAttribute(Diags& diags);

// Copies text into an ODBC output buffer; returns SQL_SUCCESS_WITH_INFO and adds 01004 when cut.
SQLRETURN copyOut(Diags& diags, const std::string& text, SQLCHAR* buffer, SQLSMALLINT length, SQLSMALLINT* outLength);

// Journal helpers (never fail the call); the entry's id. bindings[i], when given, is how
// params[i] was bound.
int64_t journal(Dbc* dbc, const std::string& kind, const std::string& sql, const std::vector<Value>& params, bool ok,
             const std::string& outcome, const std::vector<ParamBinding>& bindings = {});

// The statement's cursor is open with results or statements still to come: neither the handle
// nor (for busyWithResults, which excludes a result read to its end) the connection may run
// anything else, as with SQL Server without MARS.
bool hasPendingResults(const Stmt* stmt);
bool busyWithResults(const Stmt* stmt);
// Another statement of the connection that is busy with results, or null.
const Stmt* otherBusyStatement(const Dbc* dbc, const Stmt* stmt);

// Ends the SQLite transaction of a manual-commit connection, if one has begun.
bool endTransaction(Dbc* dbc, bool commit, std::string& error);
// With XACT_ABORT ON, a statement that fails inside a transaction rolls all of it back (journal
// event "rollback", "XACT_ABORT").
void abortOnError(Dbc* dbc);
void closeCursor(Stmt* stmt);
void freeStmt(Stmt* stmt);
SQLRETURN endTran(Dbc* dbc, SQLSMALLINT completion);

}  // namespace erp
