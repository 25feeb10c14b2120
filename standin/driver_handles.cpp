// Handle allocation, attributes, diagnostics and driver information of the stand-in ODBC driver.
#include <time.h>

#include <atomic>
#include <cstring>

#include "driver.h"

namespace erp {

// Returning the same SQL_ERROR that goes into diags.code lets a caller end with "return fail(...)"
// and keeps SQL_DIAG_RETURNCODE in step with what the client got.
SQLRETURN fail(Diags& diags, const std::string& state, SQLINTEGER native, const std::string& message) {
  diags.add(state, native, message);
  diags.code = SQL_ERROR;
  return SQL_ERROR;
}

// Leaves two records with the same state and native code, and reports the error through the
// second. It does not mark the connection as lost; loseLink sets that flag itself before calling
// here.
SQLRETURN lostLink(Diags& diags) {
  diags.add("08S01", 10054, "TCP Provider: Error code 0x2746");
  return fail(diags, "08S01", 10054, "Communication link failure");
}

SQLRETURN unknownAttribute(Diags& diags) {
  return fail(diags, "HY092", 0, "Invalid attribute/option identifier");
}

// outLength gets the full length without the terminator even when the text is cut, so a client can
// size a second buffer from it. A text of 10 characters with length 5 gives 4 characters and a
// zero byte, outLength 10 and warning 01004.
SQLRETURN copyOut(Diags& diags, const std::string& text, SQLCHAR* buffer, SQLSMALLINT length, SQLSMALLINT* outLength) {
  if (outLength) *outLength = static_cast<SQLSMALLINT>(text.size());
  // A call without room is a length query: a text that is not empty gives SQL_SUCCESS_WITH_INFO
  // but adds no record. Leaving here for length <= 0 also keeps length - 1 below from going
  // negative before the cast to size_t.
  if (!buffer || length <= 0) return text.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
  size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  // An exact fit is not a cut: 4 characters with length 5 give n = 4, which equals the text size.
  // With length 1, n is 0 and just the terminator is written.
  if (n < text.size()) {
    diags.add("01004", 0, "String data, right truncated");
    diags.code = SQL_SUCCESS_WITH_INFO;
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

// Flattens the values and their bindings into journal records and returns the number of the new
// entry. journalStarted keeps that number while a batch has steps left, so that closeCursor can
// update the same entry.
int64_t journal(Dbc* dbc, const std::string& kind, const std::string& sql, const std::vector<Value>& params, bool ok,
             const std::string& outcome, const std::vector<ParamBinding>& bindings) {
  std::vector<JournalValue> values;
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    JournalValue j;
    j.kind = static_cast<int>(v.kind);
    j.i = v.i;
    j.r = v.r;
    j.s = v.s;
    // params and bindings are paired by position, as readParams fills both in the same step. A
    // caller may pass fewer bindings than values; the values beyond them keep the defaults of
    // JournalValue.
    if (i < bindings.size()) {
      const ParamBinding& b = bindings[i];
      j.bound = true;
      j.cType = b.cType;
      j.sqlType = b.sqlType;
      j.columnSize = static_cast<int64_t>(b.columnSize);
      j.bufferLength = b.bufferLength;
      // Read through the client's own pointer, so this is the length or null marker at the time of
      // journalling, not at the time of binding.
      if (b.indicator) j.indicator = *b.indicator;
    }
    values.push_back(std::move(j));
  }
  return writeJournal(dbc->controlStatements, dbc->number, kind, sql, values, ok, outcome);
}

namespace {

// Shared by every connection of the process, hence atomic: DriverTimer adds to them from whichever
// thread makes a call, and publishDriverTime moves the sums to the control database.
std::atomic<int64_t> unpublishedNs{0}, unpublishedCalls{0};

// CPU time, not wall time: a server that is preempted inside a call must not charge the wait to
// the stand-in.
int64_t threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // The cast comes before the multiplication so that the product is computed in 64 bits. 2 s and 5
  // ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Both counters in one statement, so a commit costs the control area one write, not two.
bool addCounters(StatementCache& control, int64_t ns, int64_t calls) {
  // The first publication inserts the two rows; later ones add to them. With 500 stored and 20
  // passed in, excluded.n is 20 and the row becomes 520. Without an open control database st stays
  // null and the caller is told that nothing was stored.
  sqlite3_stmt* st = control.db ? control.one("INSERT INTO counter (name, n) VALUES ('driver_ns', ?1), "
                                              "('driver_calls', ?2) ON CONFLICT (name) DO UPDATE SET n = n + excluded.n")
                                : nullptr;
  if (!st) return false;
  StmtLease lease{st};
  sqlite3_bind_int64(st, 1, ns);
  sqlite3_bind_int64(st, 2, calls);
  // Any other result of the step counts as not stored, and publishDriverTime then keeps the
  // amounts for its next attempt.
  return sqlite3_step(st) == SQLITE_DONE;
}

}  // namespace

// An entry point declares the timer as its first local, so the measured span also covers its early
// returns. Start and end are read on the same thread, which a per-thread CPU clock requires.
DriverTimer::DriverTimer() : start(threadCpuNs()) {}

DriverTimer::~DriverTimer() {
  unpublishedNs += threadCpuNs() - start;
  ++unpublishedCalls;
}

// exchange(0) takes each amount and empties its counter in one step, so time added by another
// thread meanwhile is neither lost nor published twice.
void publishDriverTime(Dbc* dbc) {
  int64_t ns = unpublishedNs.exchange(0), calls = unpublishedCalls.exchange(0);
  if (addCounters(dbc->controlStatements, ns, calls)) return;
  // Added back rather than assigned, because other calls may have finished since the exchange: 300
  // taken back onto 40 new gives 340.
  unpublishedNs += ns;
  unpublishedCalls += calls;
}

// The strict test, used by prepare and execute on their own statement: a result set with columns
// counts as pending even after its last row, until the cursor is closed or moved past it. A result
// without columns, such as the row count of an update, does not count by itself, but further
// results or batch steps do.
bool hasPendingResults(const Stmt* stmt) {
  if (!stmt->open) return false;
  bool rowset = stmt->current < stmt->results.size() && !stmt->results[stmt->current].columns.empty();
  return rowset || stmt->current + 1 < stmt->results.size() || !stmt->later.empty();
}

// The looser test, applied to the other statements of a connection: a result set read to its end,
// with nothing after it, no longer holds the connection, although hasPendingResults still reports
// it.
bool busyWithResults(const Stmt* stmt) {
  if (!hasPendingResults(stmt)) return false;
  // With 3 rows, positions 0 to 2 are rows and 3 is past the end. The size is cast to signed
  // because row starts at -1; in an unsigned comparison -1 would become huge and an unread result
  // set would look finished. An empty result set stays busy until row moves from -1 to 0.
  bool readToEnd = stmt->current < stmt->results.size() &&
                   stmt->row >= static_cast<int64_t>(stmt->results[stmt->current].rows.size());
  return !readToEnd || stmt->current + 1 < stmt->results.size() || !stmt->later.empty();
}

// The statement itself is left out because its callers have already checked it with
// hasPendingResults, which leads to a different diagnostic (24000 instead of a busy connection).
const Stmt* otherBusyStatement(const Dbc* dbc, const Stmt* stmt) {
  for (const Stmt* s : dbc->stmts)
    if (s != stmt && busyWithResults(s)) return s;
  return nullptr;
}

// Returns the statement to the state before an execution but keeps its text, handler and bound
// parameters, so it can be executed again without a new prepare. The diagnostics are left alone as
// well, which lets a failing call close the cursor and still report its error.
void closeCursor(Stmt* stmt) {
  // Statements of the batch that have not run never will: closing sends SQL Server an attention.
  if (!stmt->later.empty()) {
    stmt->later.clear();
    // Has to come before journalEntry is zeroed below, since that number says which entry to
    // update.
    if (stmt->dbc->connected) updateJournal(stmt->dbc->controlStatements, stmt->journalEntry, true,
                                            stmt->outcome + ", rest cancelled");
  }
  stmt->journalEntry = 0;
  stmt->values.clear();
  stmt->open = false;
  // The room of the largest value goes back to the connection for the next large read, so a
  // stream of images does not fault in fresh memory for each one.
  std::string& spare = stmt->dbc->spareBytes;
  // Must run before results is cleared. Swapping moves the buffer without copying it, and the
  // smaller one is released with the results: with a spare of 1 MB and values of 3 MB and 2 MB,
  // the 3 MB buffer is kept and the 2 MB one is passed over. The spare still contains the old
  // value's bytes, so its capacity is what matters, not its contents.
  for (ResultSet& r : stmt->results)
    for (std::vector<Value>& row : r.rows)
      for (Value& v : row)
        if (v.kind == Value::Blob && v.s.capacity() > spare.capacity()) spare.swap(v.s);
  stmt->results.clear();
  stmt->current = 0;
  stmt->row = -1;
  // Injected faults belong to one execution; left in place, they would hit the results of the next
  // one.
  stmt->fetchFault.reset();
  stmt->moreResultsFault.reset();
  stmt->noTotal = false;
  stmt->dataColumn = 0;
}

void freeStmt(Stmt* stmt) {
  // Taken out of the set before the delete, because otherBusyStatement and endTransaction walk
  // that set and would otherwise reach a freed statement.
  stmt->dbc->stmts.erase(stmt);
  delete stmt;
}

// Returns true when the transaction ended as asked, or when none was open. A failed COMMIT is
// turned into a rollback and returns false with the message in error; a requested rollback returns
// true.
bool endTransaction(Dbc* dbc, bool commit, std::string& error) {
  if (!dbc->inTransaction) return true;
  dbc->inTransaction = false;
  // Closes the cursors of the whole connection, the caller's included, before the transaction
  // ends. Batch steps still waiting are dropped here, so they cannot run later outside the
  // transaction they belonged to. SQLGetInfo announces this behaviour as SQL_CB_CLOSE.
  for (Stmt* s : dbc->stmts) closeCursor(s);
  if (commit && execCached(dbc->dataStatements, "COMMIT", error)) return true;
  std::string ignored;
  // SQLite may already have rolled back by itself after an error, and a ROLLBACK without an open
  // transaction is an error, so its state is asked first. The separate string keeps the COMMIT
  // message in error from being overwritten.
  if (sqlite3_get_autocommit(dbc->data.get()) == 0) execCached(dbc->dataStatements, "ROLLBACK", ignored);
  return !commit;
}

// Does nothing in autocommit mode, without an open transaction or with XACT_ABORT off. The
// rollback gets a journal entry of its own, which follows the entry of the failed call because
// failed() writes that one first.
void abortOnError(Dbc* dbc) {
  if (!dbc->xactAbort || dbc->autocommit || !dbc->inTransaction) return;
  std::string error;
  endTransaction(dbc, false, error);
  journal(dbc, "rollback", "", {}, true, "XACT_ABORT");
}

namespace {

// The cast relies on type matching what the handle really points to; nothing here can verify it. A
// null handle or another type, descriptors included, gives null, which the callers report as
// SQL_INVALID_HANDLE.
Diags* diagsOf(SQLSMALLINT type, SQLHANDLE handle) {
  if (!handle) return nullptr;
  switch (type) {
    case SQL_HANDLE_ENV: return &static_cast<Env*>(handle)->diags;
    case SQL_HANDLE_DBC: return &static_cast<Dbc*>(handle)->diags;
    case SQL_HANDLE_STMT: return &static_cast<Stmt*>(handle)->diags;
    default: return nullptr;
  }
}

SQLRETURN infoText(Diags& d, const std::string& text, SQLPOINTER value, SQLSMALLINT length, SQLSMALLINT* outLength) {
  return copyOut(d, text, static_cast<SQLCHAR*>(value), length, outLength);
}

// T decides how many bytes are written into the client's buffer, which is why the callers name it
// explicitly: SQLUSMALLINT writes 2 bytes, SQLUINTEGER 4. A wrong T would overrun the buffer or
// leave part of it unset.
template <typename T>
SQLRETURN infoNumber(T v, SQLPOINTER value, SQLSMALLINT* outLength) {
  if (value) std::memcpy(value, &v, sizeof v);
  if (outLength) *outLength = sizeof v;
  return SQL_SUCCESS;
}

// The single source for all three forms of answer in SQLGetFunctions. An entry point added to the
// driver must be listed here too, or it is reported as unsupported.
const SQLUSMALLINT kFunctions[] = {
    SQL_API_SQLALLOCHANDLE,   SQL_API_SQLFREEHANDLE,    SQL_API_SQLSETENVATTR,    SQL_API_SQLGETENVATTR,
    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR, SQL_API_SQLDRIVERCONNECT, SQL_API_SQLCONNECT,
    SQL_API_SQLDISCONNECT,    SQL_API_SQLPREPARE,       SQL_API_SQLBINDPARAMETER, SQL_API_SQLEXECUTE,
    SQL_API_SQLEXECDIRECT,    SQL_API_SQLNUMRESULTCOLS, SQL_API_SQLDESCRIBECOL,   SQL_API_SQLFETCH,
    SQL_API_SQLGETDATA,       SQL_API_SQLMORERESULTS,   SQL_API_SQLFREESTMT,      SQL_API_SQLENDTRAN,
    SQL_API_SQLGETDIAGREC,    SQL_API_SQLGETDIAGFIELD,  SQL_API_SQLGETINFO,       SQL_API_SQLGETFUNCTIONS,
    SQL_API_SQLROWCOUNT,      SQL_API_SQLCLOSECURSOR,   SQL_API_SQLCANCEL,        SQL_API_SQLNUMPARAMS,
    SQL_API_SQLSETSTMTATTR,   SQL_API_SQLGETSTMTATTR,
};

}  // namespace

}  // namespace erp

using namespace erp;

// The output is nulled before the type is looked at, so the failures after that point leave a null
// handle rather than an old value.
ERP_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  if (!output) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  switch (type) {
    case SQL_HANDLE_ENV: *output = new Env; return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      Env* env = static_cast<Env*>(input);
      if (!env) return SQL_INVALID_HANDLE;
      env->diags.clear();
      Dbc* dbc = new Dbc;
      dbc->env = env;
      // Connections can be allocated and freed from several threads on one environment, so its set
      // is changed under the lock, here and in SQLFreeHandle.
      std::lock_guard<std::mutex> lock(env->mutex);
      env->dbcs.insert(dbc);
      *output = dbc;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      Dbc* dbc = static_cast<Dbc*>(input);
      if (!dbc) return SQL_INVALID_HANDLE;
      dbc->diags.clear();
      // The error is recorded on the connection, as there is no statement yet that could carry it.
      if (!dbc->connected) return fail(dbc->diags, "08003", 0, "Connection not open");
      Stmt* stmt = new Stmt;
      stmt->dbc = dbc;
      // Being in this set is what makes the statement visible to the busy check and to the closing
      // of cursors at the end of a transaction.
      dbc->stmts.insert(stmt);
      *output = stmt;
      return SQL_SUCCESS;
    }
    default: return SQL_ERROR;
  }
}

// Handles are freed from the inside out: an environment is refused while it has connections, and a
// connection while it is connected. Statements left on a disconnected connection are freed along
// with it.
ERP_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  if (!handle) return SQL_INVALID_HANDLE;
  switch (type) {
    case SQL_HANDLE_ENV: {
      Env* env = static_cast<Env*>(handle);
      if (!env->dbcs.empty()) return fail(env->diags, "HY010", 0, "Function sequence error");
      delete env;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
      Dbc* dbc = static_cast<Dbc*>(handle);
      if (dbc->connected) return fail(dbc->diags, "HY010", 0, "Function sequence error");
      // Deleted directly instead of through freeStmt, which would erase from the set this loop is
      // walking and invalidate its iterator.
      for (Stmt* s : dbc->stmts) delete s;
      {
        std::lock_guard<std::mutex> lock(dbc->env->mutex);
        dbc->env->dbcs.erase(dbc);
      }
      delete dbc;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      freeStmt(static_cast<Stmt*>(handle));
      return SQL_SUCCESS;
    }
    default: return SQL_ERROR;
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Env* env = static_cast<Env*>(handle);
  if (!env) return SQL_INVALID_HANDLE;
  env->diags.clear();
  switch (attribute) {
    case SQL_ATTR_ODBC_VERSION:
      // The number travels in the pointer argument itself and must not be dereferenced: version 3
      // arrives as the address 3.
      env->version = static_cast<SQLINTEGER>(reinterpret_cast<intptr_t>(value));
      return SQL_SUCCESS;
    // Accepted without being stored; SQLGetEnvAttr gives a fixed answer for pooling and for
    // OUTPUT_NTS whatever was set.
    case SQL_ATTR_CONNECTION_POOLING:
    case SQL_ATTR_CP_MATCH:
    case SQL_ATTR_OUTPUT_NTS: return SQL_SUCCESS;
    default: return unknownAttribute(env->diags);
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                           SQLINTEGER* outLength) {
  Env* env = static_cast<Env*>(handle);
  if (!env) return SQL_INVALID_HANDLE;
  env->diags.clear();
  SQLINTEGER v = 0;
  switch (attribute) {
    case SQL_ATTR_ODBC_VERSION: v = env->version; break;
    case SQL_ATTR_OUTPUT_NTS: v = SQL_TRUE; break;
    case SQL_ATTR_CONNECTION_POOLING: v = SQL_CP_OFF; break;
    default: return unknownAttribute(env->diags);
  }
  if (value) std::memcpy(value, &v, sizeof v);
  if (outLength) *outLength = sizeof v;
  return SQL_SUCCESS;
}

// Does not clear the diagnostics, unlike most entry points, so a client can ask for records 1, 2
// and so on until SQL_NO_DATA.
ERP_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                           SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT length,
                                           SQLSMALLINT* outLength) {
  Diags* d = diagsOf(type, handle);
  if (!d) return SQL_INVALID_HANDLE;
  if (record < 1) return SQL_ERROR;
  if (static_cast<size_t>(record) > d->records.size()) return SQL_NO_DATA;
  const Diag& r = d->records[static_cast<size_t>(record) - 1];
  if (state) {
    // At most 5 characters plus the terminator are written, so the client's state buffer needs 6
    // bytes.
    std::memcpy(state, r.state.c_str(), std::min<size_t>(r.state.size(), 5));
    state[std::min<size_t>(r.state.size(), 5)] = 0;
  }
  if (native) *native = r.native;
  Diags scratch;  // a cut message must not add a record to the list being read
  return copyOut(scratch, r.message, message, length, outLength);
}

ERP_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                             SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT length,
                                             SQLSMALLINT* outLength) {
  Diags* d = diagsOf(type, handle);
  if (!d) return SQL_INVALID_HANDLE;
  Diags scratch;
  // Header fields describe the whole call and are answered before the record number is checked, so
  // SQL_DIAG_NUMBER works with record 0. The fields of the second switch need a record from 1 up
  // to the number of records.
  switch (field) {
    case SQL_DIAG_NUMBER: return infoNumber<SQLINTEGER>(static_cast<SQLINTEGER>(d->records.size()), value, outLength);
    case SQL_DIAG_RETURNCODE: return infoNumber<SQLRETURN>(d->code, value, outLength);
    case SQL_DIAG_ROW_COUNT: return infoNumber<SQLLEN>(static_cast<SQLLEN>(d->rowCount), value, outLength);
    case SQL_DIAG_CURSOR_ROW_COUNT: return infoNumber<SQLLEN>(0, value, outLength);
    case SQL_DIAG_DYNAMIC_FUNCTION: return infoText(scratch, "", value, length, outLength);
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE: return infoNumber<SQLINTEGER>(SQL_DIAG_UNKNOWN_STATEMENT, value, outLength);
    default: break;
  }
  if (record < 1) return SQL_ERROR;
  if (static_cast<size_t>(record) > d->records.size()) return SQL_NO_DATA;
  const Diag& r = d->records[static_cast<size_t>(record) - 1];
  switch (field) {
    case SQL_DIAG_SQLSTATE: return infoText(scratch, r.state, value, length, outLength);
    case SQL_DIAG_NATIVE: return infoNumber<SQLINTEGER>(r.native, value, outLength);
    case SQL_DIAG_MESSAGE_TEXT: return infoText(scratch, r.message, value, length, outLength);
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      // rfind with position 0 is a prefix test: "IM001" gives "ODBC 3.0", while "42000" gives "ISO
      // 9075".
      return infoText(scratch, r.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075", value, length, outLength);
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME: return infoText(scratch, "", value, length, outLength);
    case SQL_DIAG_COLUMN_NUMBER: return infoNumber<SQLINTEGER>(SQL_NO_COLUMN_NUMBER, value, outLength);
    case SQL_DIAG_ROW_NUMBER: return infoNumber<SQLLEN>(SQL_NO_ROW_NUMBER, value, outLength);
    default: return SQL_ERROR;
  }
}

// Apart from the server, database and user names, the answers are constants that do not depend on
// the connection. A text that is cut leaves its 01004 on the connection, where SQLGetDiagRec finds
// it.
ERP_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT length,
                                        SQLSMALLINT* outLength) {
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  Diags& d = dbc->diags;
  switch (type) {
    case SQL_DRIVER_ODBC_VER: return infoText(d, "03.80", value, length, outLength);
    case SQL_DRIVER_NAME: return infoText(d, "libposerp_odbc.so", value, length, outLength);
    case SQL_DRIVER_VER: return infoText(d, "18.01.0000", value, length, outLength);
    case SQL_ODBC_VER: return infoText(d, "03.80.0000", value, length, outLength);
    case SQL_DBMS_NAME: return infoText(d, "Microsoft SQL Server", value, length, outLength);
    case SQL_DBMS_VER: return infoText(d, "16.00.0000", value, length, outLength);
    case SQL_SERVER_NAME:
    case SQL_DATA_SOURCE_NAME: return infoText(d, dbc->server, value, length, outLength);
    case SQL_DATABASE_NAME: return infoText(d, dbc->database, value, length, outLength);
    case SQL_USER_NAME: return infoText(d, dbc->user, value, length, outLength);
    case SQL_DATA_SOURCE_READ_ONLY:
    case SQL_ACCESSIBLE_TABLES:
    case SQL_ACCESSIBLE_PROCEDURES: return infoText(d, "N", value, length, outLength);
    case SQL_MULT_RESULT_SETS:
    case SQL_PROCEDURES: return infoText(d, "Y", value, length, outLength);
    case SQL_IDENTIFIER_QUOTE_CHAR: return infoText(d, "\"", value, length, outLength);
    case SQL_SEARCH_PATTERN_ESCAPE: return infoText(d, "\\", value, length, outLength);
    case SQL_CATALOG_NAME_SEPARATOR: return infoText(d, ".", value, length, outLength);
    case SQL_TXN_CAPABLE: return infoNumber<SQLUSMALLINT>(SQL_TC_ALL, value, outLength);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return infoNumber<SQLUSMALLINT>(SQL_CB_CLOSE, value, outLength);
    case SQL_MAX_CONCURRENT_ACTIVITIES:
    case SQL_MAX_DRIVER_CONNECTIONS: return infoNumber<SQLUSMALLINT>(0, value, outLength);
    // One answer serves both types, as the default level and as the bit mask of available levels,
    // because just one level is offered.
    case SQL_DEFAULT_TXN_ISOLATION:
    case SQL_TXN_ISOLATION_OPTION: return infoNumber<SQLUINTEGER>(SQL_TXN_READ_COMMITTED, value, outLength);
    case SQL_GETDATA_EXTENSIONS:
      return infoNumber<SQLUINTEGER>(SQL_GD_BOUND, value, outLength);
    case SQL_ASYNC_MODE: return infoNumber<SQLUINTEGER>(SQL_AM_NONE, value, outLength);
    case SQL_PARAM_ARRAY_ROW_COUNTS: return infoNumber<SQLUINTEGER>(SQL_PARC_BATCH, value, outLength);
    case SQL_BATCH_SUPPORT:
      return infoNumber<SQLUINTEGER>(SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC |
                                         SQL_BS_ROW_COUNT_PROC,
                                     value, outLength);
    case SQL_BATCH_ROW_COUNT: return infoNumber<SQLUINTEGER>(SQL_BRC_EXPLICIT | SQL_BRC_PROCEDURES, value, outLength);
    case SQL_SCROLL_OPTIONS: return infoNumber<SQLUINTEGER>(SQL_SO_FORWARD_ONLY, value, outLength);
    case SQL_CURSOR_SENSITIVITY: return infoNumber<SQLUINTEGER>(SQL_UNSPECIFIED, value, outLength);
    case SQL_ODBC_INTERFACE_CONFORMANCE: return infoNumber<SQLUINTEGER>(SQL_OIC_CORE, value, outLength);
    case SQL_SQL_CONFORMANCE: return infoNumber<SQLUINTEGER>(SQL_SC_SQL92_ENTRY, value, outLength);
    case SQL_MAX_IDENTIFIER_LEN:
    case SQL_MAX_COLUMN_NAME_LEN:
    case SQL_MAX_TABLE_NAME_LEN:
    case SQL_MAX_SCHEMA_NAME_LEN:
    case SQL_MAX_CATALOG_NAME_LEN: return infoNumber<SQLUSMALLINT>(128, value, outLength);
    case SQL_DTC_TRANSITION_COST: return infoNumber<SQLUINTEGER>(0, value, outLength);
    default: return fail(d, "HY096", 0, "Information type out of range");
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT id, SQLUSMALLINT* supported) {
  Dbc* dbc = static_cast<Dbc*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->diags.clear();
  if (!supported) return SQL_SUCCESS;
  if (id == SQL_API_ODBC3_ALL_FUNCTIONS) {
    std::memset(supported, 0, sizeof(SQLUSMALLINT) * SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
    // One bit per function in words of 16 bits: the id shifted by 4 picks the word and its low 4
    // bits the bit. Id 1001 sets bit 9 of word 62, since 62 * 16 + 9 = 1001.
    for (SQLUSMALLINT f : kFunctions) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1 << (f & 0xF));
    return SQL_SUCCESS;
  }
  if (id == SQL_API_ALL_FUNCTIONS) {
    std::memset(supported, 0, sizeof(SQLUSMALLINT) * 100);
    // This older form is an array of 100 flags indexed by id, so ids from 100 up have no place in
    // it and would be written past its end.
    for (SQLUSMALLINT f : kFunctions)
      if (f < 100) supported[f] = SQL_TRUE;
    return SQL_SUCCESS;
  }
  *supported = SQL_FALSE;
  for (SQLUSMALLINT f : kFunctions)
    if (f == id) *supported = SQL_TRUE;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Stmt* stmt = static_cast<Stmt*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  // Integer attributes arrive in the pointer itself; for attributes that really are pointers, v is
  // not used.
  SQLULEN v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  switch (attribute) {
    case SQL_ATTR_QUERY_TIMEOUT: stmt->queryTimeout = v; return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_TYPE:
      // Refused rather than ignored: a client that believed it had a scrollable cursor, or several
      // rows or parameter sets per call, would misread what it gets from a driver that works
      // forward and one at a time.
      return v == SQL_CURSOR_FORWARD_ONLY ? SQL_SUCCESS : fail(stmt->diags, "HYC00", 0, "Optional feature not implemented");
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
      return v == 1 ? SQL_SUCCESS : fail(stmt->diags, "HYC00", 0, "Optional feature not implemented");
    // Accepted but not stored, so setting them changes nothing; SQLGetStmtAttr still answers 0 for
    // the maximum rows and length.
    case SQL_ATTR_CONCURRENCY:
    case SQL_ATTR_NOSCAN:
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_RETRIEVE_DATA:
    case SQL_ATTR_CURSOR_SCROLLABLE:
    case SQL_ATTR_CURSOR_SENSITIVITY:
    case SQL_ATTR_ROWS_FETCHED_PTR:
    case SQL_ATTR_ROW_STATUS_PTR:
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_TYPE: return SQL_SUCCESS;
    default: return unknownAttribute(stmt->diags);
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                            SQLINTEGER* outLength) {
  Stmt* stmt = static_cast<Stmt*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  // The type of v sets the number of bytes written, hence the casts at the calls: a plain 1 would
  // be an int and fill just part of the client's SQLULEN.
  auto put = [&](auto v) {
    if (value) std::memcpy(value, &v, sizeof v);
    if (outLength) *outLength = sizeof v;
    return SQL_SUCCESS;
  };
  switch (attribute) {
    // The four descriptor handles are addresses inside the statement, distinct from each other and
    // valid as long as the statement exists.
    case SQL_ATTR_APP_ROW_DESC: return put(static_cast<SQLPOINTER>(&stmt->descriptors[0]));
    case SQL_ATTR_APP_PARAM_DESC: return put(static_cast<SQLPOINTER>(&stmt->descriptors[1]));
    case SQL_ATTR_IMP_ROW_DESC: return put(static_cast<SQLPOINTER>(&stmt->descriptors[2]));
    case SQL_ATTR_IMP_PARAM_DESC: return put(static_cast<SQLPOINTER>(&stmt->descriptors[3]));
    case SQL_ATTR_QUERY_TIMEOUT: return put(stmt->queryTimeout);
    case SQL_ATTR_CURSOR_TYPE: return put(static_cast<SQLULEN>(SQL_CURSOR_FORWARD_ONLY));
    case SQL_ATTR_CONCURRENCY: return put(static_cast<SQLULEN>(SQL_CONCUR_READ_ONLY));
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_PARAMSET_SIZE: return put(static_cast<SQLULEN>(1));
    // row counts from 0 and is -1 before the first fetch, while the client counts from 1 with 0
    // for no row: -1 gives 0, and 0 gives 1.
    case SQL_ATTR_ROW_NUMBER: return put(static_cast<SQLULEN>(stmt->row < 0 ? 0 : stmt->row + 1));
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_NOSCAN: return put(static_cast<SQLULEN>(0));
    default: return unknownAttribute(stmt->diags);
  }
}

// Test hook: compiles every registered translation against a database and writes the problems, one per
// line, into out. Returns the number of problems, -1 when the database cannot be opened.
ERP_EXPORT int posErpCheckTranslations(const char* database, char* out, int outLength) {
  std::string error;
  SqliteHandle db = openData(database, error);
  std::string text;
  // Stays -1 unless the database opens, which keeps "could not check" apart from 0, "no problems";
  // out then holds the reason for the failure.
  int problems = -1;
  if (!db) {
    text = error;
  } else {
    std::vector<std::string> found = checkTranslations(db.get());
    problems = static_cast<int>(found.size());
    for (const std::string& p : found) text += p + "\n";
  }
  // A list too long for out is cut without notice, but the returned count still covers all
  // problems found.
  if (out && outLength > 0) {
    size_t n = std::min(text.size(), static_cast<size_t>(outLength - 1));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
  }
  return problems;
}
