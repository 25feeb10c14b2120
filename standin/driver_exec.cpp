// Statements of the stand-in ODBC driver: prepare, parameters and execute.
//
// A statement runs at SQLExecute up to its first result set with rows (driver_batch.h); its result
// sets are then served by the calls of driver_results.cpp, and the statements of the batch after
// such a result set run when the client moves past it (SQLMoreResults), as SQL Server streams a
// batch; closing the cursor cancels them.
#include <cctype>

#include "driver_batch.h"

namespace erp {

namespace {

// Runs at execute time, through the pointers stored by SQLBindParameter, so the client's buffers
// must still be valid then. On false, error holds the reason and v must not be used.
bool readParam(const ParamBinding& b, Value& v, std::string& error) {
  // Without an indicator the value counts as zero-terminated. Fixed-size types use the indicator
  // only to detect NULL.
  SQLLEN ind = b.indicator ? *b.indicator : SQL_NTS;
  if (ind == SQL_NULL_DATA) {
    v = Value::null();
    return true;
  }
  // ODBC encodes a length announced for data at execution as the offset minus that length, so
  // everything at or below the offset belongs to this case.
  if (ind == SQL_DATA_AT_EXEC || ind <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
    error = "data at execution is not supported";
    return false;
  }
  const void* p = b.buffer;
  // Guards the fixed-size types, which read through the pointer. Text and binary handle a null
  // buffer themselves.
  auto need = [&]() {
    if (!p) error = "parameter buffer is null";
    return p != nullptr;
  };
  switch (b.cType) {
    case SQL_C_CHAR: {
      const char* s = static_cast<const char*>(p);
      // A null buffer that is not flagged SQL_NULL_DATA gives empty text, not NULL.
      if (!s) {
        v = Value::text("");
      } else if (ind == SQL_NTS) {
        v = Value::text(std::string(s));
      } else {
        v = Value::text(std::string(s, static_cast<size_t>(ind)));
      }
      return true;
    }
    case SQL_C_BINARY: {
      // Binary data may contain zero bytes, so its end cannot be searched for. A missing indicator
      // also ends here, because it was replaced by the negative SQL_NTS.
      if (ind < 0) {
        error = "binary parameter without a length";
        return false;
      }
      v = Value::blob(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(ind)) : std::string());
      return true;
    }
    case SQL_C_SLONG:
    case SQL_C_LONG:
      if (!need()) return false;
      v = Value::integer(*static_cast<const SQLINTEGER*>(p));
      return true;
    case SQL_C_ULONG:
      if (!need()) return false;
      v = Value::integer(*static_cast<const SQLUINTEGER*>(p));
      return true;
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
      if (!need()) return false;
      v = Value::integer(*static_cast<const SQLSMALLINT*>(p));
      return true;
    case SQL_C_SBIGINT:
      if (!need()) return false;
      v = Value::integer(*static_cast<const SQLBIGINT*>(p));
      return true;
    case SQL_C_UBIGINT:
      if (!need()) return false;
      v = Value::integer(static_cast<int64_t>(*static_cast<const SQLUBIGINT*>(p)));
      return true;
    // The plain tiny type is read as signed: byte 0xFF gives -1 here and 255 as SQL_C_UTINYINT.
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
      if (!need()) return false;
      v = Value::integer(*static_cast<const signed char*>(p));
      return true;
    case SQL_C_UTINYINT:
      if (!need()) return false;
      v = Value::integer(*static_cast<const unsigned char*>(p));
      return true;
    case SQL_C_BIT:
      if (!need()) return false;
      v = Value::integer(*static_cast<const unsigned char*>(p) ? 1 : 0);
      return true;
    case SQL_C_DOUBLE:
      if (!need()) return false;
      v = Value::real(*static_cast<const SQLDOUBLE*>(p));
      return true;
    case SQL_C_FLOAT:
      if (!need()) return false;
      v = Value::real(*static_cast<const SQLREAL*>(p));
      return true;
    default: error = "unsupported C type " + std::to_string(b.cType); return false;
  }
}

std::string failureText(const Diags& d) {
  if (d.records.empty()) return "error (no diagnostics)";
  return d.records.front().state + ": " + d.records.front().message;
}

// "SET NOCOUNT ON;SET XACT_ABORT ON" and the like: every statement of the text sets a session
// option (as (option, on) in order). False for any other text.
bool parseSessionOptions(const std::string& sql, std::vector<std::pair<std::string, bool>>& options) {
  options.clear();
  size_t start = 0;
  for (;;) {
    size_t end = sql.find(';', start);
    std::string part = sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::string word;
    for (char c : part + " ") {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    if (!words.empty()) {
      if (words.size() != 3 || words[0] != "SET" || (words[1] != "NOCOUNT" && words[1] != "XACT_ABORT") ||
          (words[2] != "ON" && words[2] != "OFF")) {
        options.clear();
        return false;
      }
      options.emplace_back(words[1], words[2] == "ON");
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !options.empty();
}

SQLRETURN connectionBusy(Diags& diags) {
  return fail(diags, "HY000", 0, "Connection is busy with results for another command");
}

// The values bound for an execution and how each was bound, for its journal entry.
struct Bound {
  std::vector<Value> params;
  std::vector<ParamBinding> bindings;
};

// What a failed call does to the open transaction.
enum class Rollback {
  none,       // it stays as it is
  xactAbort,  // with XACT_ABORT ON, a manual transaction is rolled back whole
};

// Ends a failed call of kind ("prepare", "execute") whose diagnostics are set: its journal entry
// (the first diagnostic, or outcome when given), the rollback, and SQL_ERROR.
SQLRETURN failed(Stmt* stmt, const char* kind, const Bound& bound, Rollback rollback,
                 const char* outcome = nullptr) {
  journal(stmt->dbc, kind, stmt->sql, bound.params, false, outcome ? outcome : failureText(stmt->diags),
          bound.bindings);
  if (rollback == Rollback::xactAbort) abortOnError(stmt->dbc);
  return SQL_ERROR;
}

// The same for a failure that is not a diagnostic yet.
SQLRETURN failed(Stmt* stmt, const char* kind, const Bound& bound, const Failure& failure, Rollback rollback) {
  fail(stmt->diags, failure.sqlstate, failure.native, failure.message);
  return failed(stmt, kind, bound, rollback);
}

SQLRETURN prepare(Stmt* stmt, const std::string& sql) {
  Dbc* dbc = stmt->dbc;
  if (dbc->lost) {
    closeCursor(stmt);
    stmt->prepared = false;
    return lostLink(stmt->diags);
  }
  // Without MARS a connection runs one batch at a time: its results must be read or closed first.
  if (hasPendingResults(stmt)) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  if (otherBusyStatement(dbc, stmt)) return connectionBusy(stmt->diags);
  closeCursor(stmt);
  stmt->prepared = false;
  stmt->sql = sql;
  stmt->handler = nullptr;
  stmt->runtimeTranslation.reset();
  stmt->sessionOptions.clear();
  std::vector<FaultRow> faults = takeFaults(dbc->controlStatements, "prepare", sql);
  if (!faults.empty()) {
    failInjected(stmt->diags, faults.front());
    return failed(stmt, "prepare", {}, Rollback::none);
  }
  if (std::optional<Failure> refused = parseRefusal(sql)) return failed(stmt, "prepare", {}, *refused, Rollback::none);
  if (!parseSessionOptions(sql, stmt->sessionOptions)) {
    stmt->handler = findStatement(sql);
    if (!stmt->handler) stmt->runtimeTranslation = findTranslation(dbc->controlStatements, sql);
    if (!stmt->handler && !stmt->runtimeTranslation)
      return failed(stmt, "prepare", {}, {"42000", 102, "Statement not known to the stand-in ERP: " + sql},
                    Rollback::none);
  }
  stmt->markers = countMarkers(sql);
  stmt->tops = topMarkers(sql);
  stmt->prepared = true;
  return SQL_SUCCESS;
}

// Reads the values bound to the statement's markers; false with the diagnostic when one is
// missing or cannot be read (bound then holds the values before it).
bool readParams(Stmt* stmt, Bound& bound) {
  for (size_t i = 1; i <= stmt->markers; ++i) {
    auto it = stmt->params.find(static_cast<SQLUSMALLINT>(i));
    if (it == stmt->params.end()) {
      fail(stmt->diags, "07002", 0, "COUNT field incorrect or syntax error");
      return false;
    }
    Value v;
    std::string error;
    if (!readParam(it->second, v, error)) {
      fail(stmt->diags, "HY000", 0, "Parameter " + std::to_string(i) + ": " + error);
      return false;
    }
    bound.params.push_back(std::move(v));
    bound.bindings.push_back(it->second);
  }
  return true;
}

// A negative or NULL value for a TOP (?) marker; false with the diagnostic.
bool checkTops(Stmt* stmt, const std::vector<Value>& params) {
  for (size_t t : stmt->tops) {
    if (t < params.size() && (params[t].kind != Value::Int || params[t].i < 0)) {
      fail(stmt->diags, "42000", 1014, "A TOP or FETCH clause contains an invalid value.");
      return false;
    }
  }
  return true;
}

// The link is lost: its transaction ends with it, and every later call fails with 08S01.
SQLRETURN loseLink(Stmt* stmt, const Bound& bound) {
  std::string error;
  endTransaction(stmt->dbc, false, error);
  stmt->dbc->lost = true;
  lostLink(stmt->diags);
  return failed(stmt, "execute", bound, Rollback::none, "connection lost");
}

// A later statement of the batch fails: the execution itself succeeds with a first result
// without rows, and the error comes when the client moves on. None of the writes stay, as when
// the whole statement fails.
SQLRETURN failLater(Stmt* stmt, const Bound& bound, const FaultRow& fault) {
  Diags failedDiags;
  failInjected(failedDiags, fault);
  journal(stmt->dbc, "execute", stmt->sql, bound.params, false, failureText(failedDiags), bound.bindings);
  stmt->results.assign(1, ResultSet{});
  stmt->moreResultsFault = fault;
  stmt->current = 0;
  stmt->row = -1;
  stmt->fetchedTotal = 0;
  stmt->open = true;
  stmt->diags.rowCount = 0;
  return SQL_SUCCESS;
}

SQLRETURN setSessionOptions(Stmt* stmt, const Bound& bound) {
  Dbc* dbc = stmt->dbc;
  if (stmt->direct) {
    for (const auto& [option, on] : stmt->sessionOptions) (option == "NOCOUNT" ? dbc->nocount : dbc->xactAbort) = on;
  }
  journal(dbc, "session", stmt->sql, bound.params, true, stmt->direct ? "ok" : "reverted", bound.bindings);
  stmt->open = true;
  stmt->diags.rowCount = -1;
  return SQL_SUCCESS;
}

// Opens the cursor with the statement's handler or translation as the batch's first step.
void startBatch(Stmt* stmt, const Bound& bound) {
  stmt->values = bound.params;
  stmt->later.clear();
  if (stmt->handler) {
    stmt->later.push_back(*stmt->handler);
  } else {
    std::string translation = *stmt->runtimeTranslation;
    stmt->later.push_back([translation](Exec& e) { runTranslation(e, translation); });
  }
  stmt->open = true;
}

// The journal entry of a batch that has run up to its first result the client sees; while
// steps are left, later calls update it.
void journalStarted(Stmt* stmt, const Bound& bound, bool touched) {
  std::string outcome = !touched ? "no data" : stmt->outcome.empty() ? "ok" : stmt->outcome;
  int64_t entry = journal(stmt->dbc, "execute", stmt->sql, bound.params, true,
                          stmt->later.empty() ? outcome : outcome + ", pending", bound.bindings);
  if (!stmt->later.empty()) stmt->journalEntry = entry;
}

SQLRETURN execute(Stmt* stmt) {
  Dbc* dbc = stmt->dbc;
  if (!stmt->prepared) return fail(stmt->diags, "HY010", 0, "Function sequence error");
  if (dbc->lost) return lostLink(stmt->diags);
  if (hasPendingResults(stmt)) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  if (otherBusyStatement(dbc, stmt)) return connectionBusy(stmt->diags);
  closeCursor(stmt);
  const Deadline deadline = deadlineOf(stmt);

  Bound bound;
  if (!readParams(stmt, bound)) return failed(stmt, "execute", bound, Rollback::none);
  // The faults are taken stage by stage as the execution reaches each (every take counts).
  StatementFaults faults(dbc->controlStatements, stmt->sql);
  if (!waitForGates(faults.take("wait"), deadline.at))
    return failed(stmt, "execute", bound, timeoutFailure(deadline), Rollback::xactAbort);
  if (faults.fires("lost")) return loseLink(stmt, bound);
  if (std::optional<FaultRow> fault = faults.first("execute")) {
    failInjected(stmt->diags, *fault);
    return failed(stmt, "execute", bound, Rollback::xactAbort);
  }
  if (!checkTops(stmt, bound.params)) return failed(stmt, "execute", bound, Rollback::none);
  if (std::optional<FaultRow> fault = faults.first("moreresults")) return failLater(stmt, bound, *fault);

  stmt->current = 0;
  stmt->row = -1;
  stmt->fetchedTotal = 0;
  stmt->outcome.clear();
  if (!stmt->sessionOptions.empty()) return setSessionOptions(stmt, bound);

  stmt->procedureRowsets = faults.fires("rowsets");
  startBatch(stmt, bound);
  Failure failure;
  bool touched = false;
  if (!advance(stmt, deadline, failure, touched)) {
    closeCursor(stmt);
    return failed(stmt, "execute", bound, failure, Rollback::xactAbort);
  }
  journalStarted(stmt, bound, touched);
  stmt->fetchFault = faults.first("fetch");
  stmt->noTotal = faults.fires("nototal");
  stmt->diags.rowCount = stmt->results.empty() ? -1 : stmt->results.front().affected;
  return touched ? SQL_SUCCESS : SQL_NO_DATA;
}

SQLRETURN prepareText(Stmt* stmt, SQLCHAR* text, SQLINTEGER length) {
  if (!text) return fail(stmt->diags, "HY009", 0, "Invalid use of null pointer");
  std::string sql = length == SQL_NTS ? std::string(reinterpret_cast<const char*>(text))
                                      : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  return prepare(stmt, sql);
}

}  // namespace

}  // namespace erp

using namespace erp;

// Entry points never call each other: inside the driver, their names would bind to the driver
// manager's functions of the same name.
ERP_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  DriverTimer timer;
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  stmt->direct = false;
  return prepareText(stmt, text, length);
}

ERP_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT handle) {
  DriverTimer timer;
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  return execute(stmt);
}

ERP_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  DriverTimer timer;
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  SQLRETURN rc = prepareText(stmt, text, length);
  if (!SQL_SUCCEEDED(rc)) return rc;
  stmt->direct = true;
  return execute(stmt);
}

ERP_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  if (count) *count = static_cast<SQLSMALLINT>(stmt->markers);
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT ioType,
                                              SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT,
                                              SQLPOINTER buffer, SQLLEN bufferLength, SQLLEN* indicator) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  if (number < 1) return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  if (ioType != SQL_PARAM_INPUT) return fail(stmt->diags, "HYC00", 0, "Optional feature not implemented");
  // This list must match the cases in readParam: a type accepted only here would fail later, at
  // execution.
  switch (cType) {
    case SQL_C_CHAR: case SQL_C_BINARY: case SQL_C_SLONG: case SQL_C_LONG: case SQL_C_ULONG: case SQL_C_SSHORT:
    case SQL_C_SHORT: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_STINYINT: case SQL_C_TINYINT:
    case SQL_C_UTINYINT: case SQL_C_BIT: case SQL_C_DOUBLE: case SQL_C_FLOAT: break;
    default: return fail(stmt->diags, "HY003", 0, "Invalid application buffer type");
  }
  // Only pointers are stored, and the data is read at each execution, so a client can change its
  // buffers and execute again. A second binding of a number replaces the first.
  stmt->params[number] = ParamBinding{cType, sqlType, columnSize, buffer, bufferLength, indicator};
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  switch (option) {
    // Succeeds without an open cursor too, unlike SQLCloseCursor, which then reports 24000.
    case SQL_CLOSE: closeCursor(stmt); return SQL_SUCCESS;
    // SQLFetch writes to no bound column buffers, so there is nothing to release.
    case SQL_UNBIND: return SQL_SUCCESS;
    case SQL_RESET_PARAMS: stmt->params.clear(); return SQL_SUCCESS;
    // The statement must not be touched after this call, not even for diagnostics.
    case SQL_DROP: freeStmt(stmt); return SQL_SUCCESS;
    default: return unknownAttribute(stmt->diags);
  }
}

ERP_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT handle) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  if (!stmt->open) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  closeCursor(stmt);
  return SQL_SUCCESS;
}

// A statement runs to its end inside SQLExecute, so nothing is left pending between calls; an open
// cursor stays open.
ERP_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT handle) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  return SQL_SUCCESS;
}
