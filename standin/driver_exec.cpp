// Statements of the stand-in ODBC driver: prepare, parameters, execute, results and data.
//
// A statement runs at SQLExecute up to its first result set with rows: its handler adds the result
// sets, which are then served by SQLNumResultCols, SQLDescribeCol, SQLFetch, SQLGetData and
// SQLMoreResults. The statements of the batch after such a result set run when the client moves
// past it (SQLMoreResults), as SQL Server streams a batch; closing the cursor cancels them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

#include <unistd.h>

#include "driver.h"

namespace erp {

namespace {

Stmt* asStmt(SQLHSTMT handle) { return static_cast<Stmt*>(handle); }

// A real value as SQL Server's driver writes a float as text: the shortest form that reads back the
// same, with ".0" for whole numbers.
std::string realText(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string valueText(const Value& v) {
  static const char* hex = "0123456789ABCDEF";
  switch (v.kind) {
    case Value::Int: return std::to_string(v.i);
    case Value::Real: return realText(v.r);
    case Value::Text: return v.s;
    case Value::Blob: {
      std::string out;
      for (unsigned char c : v.s) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out;
    }
    default: return "";
  }
}

// The length of a value as valueText writes it, without writing it (bytes count as themselves in a
// binary column).
size_t textLength(const Value& v, bool binaryColumn) {
  switch (v.kind) {
    case Value::Null: return 0;
    case Value::Text: return v.s.size();
    case Value::Blob: return binaryColumn ? v.s.size() : 2 * v.s.size();
    default: return valueText(v).size();
  }
}

int typeOfValue(const Value& v) {
  switch (v.kind) {
    case Value::Int: return SQL_BIGINT;
    case Value::Real: return SQL_DOUBLE;
    case Value::Blob: return SQL_VARBINARY;
    default: return SQL_VARCHAR;
  }
}

// Decides the column types that the statement left open, before the first fetch.
void settleTypes(ResultSet& r) {
  r.types.resize(r.columns.size(), 0);
  for (size_t c = 0; c < r.columns.size(); ++c) {
    if (r.types[c] != 0) continue;
    r.types[c] = SQL_VARCHAR;
    for (const auto& row : r.rows) {
      if (c < row.size() && !row[c].isNull()) {
        r.types[c] = typeOfValue(row[c]);
        break;
      }
    }
  }
}

bool readParam(const ParamBinding& b, Value& v, std::string& error) {
  SQLLEN ind = b.indicator ? *b.indicator : SQL_NTS;
  if (ind == SQL_NULL_DATA) {
    v = Value::null();
    return true;
  }
  if (ind == SQL_DATA_AT_EXEC || ind <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
    error = "data at execution is not supported";
    return false;
  }
  const void* p = b.buffer;
  auto need = [&]() {
    if (!p) error = "parameter buffer is null";
    return p != nullptr;
  };
  switch (b.cType) {
    case SQL_C_CHAR: {
      const char* s = static_cast<const char*>(p);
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
    journal(dbc, "prepare", sql, {}, false, failureText(stmt->diags));
    return SQL_ERROR;
  }
  if (std::optional<Failure> refused = parseRefusal(sql)) {
    fail(stmt->diags, refused->sqlstate, refused->native, refused->message);
    journal(dbc, "prepare", sql, {}, false, failureText(stmt->diags));
    return SQL_ERROR;
  }
  if (!parseSessionOptions(sql, stmt->sessionOptions)) {
    stmt->handler = findStatement(sql);
    if (!stmt->handler) stmt->runtimeTranslation = findTranslation(dbc->controlStatements, sql);
    if (!stmt->handler && !stmt->runtimeTranslation) {
      fail(stmt->diags, "42000", 102, "Statement not known to the stand-in ERP: " + sql);
      journal(dbc, "prepare", sql, {}, false, failureText(stmt->diags));
      return SQL_ERROR;
    }
  }
  stmt->markers = countMarkers(sql);
  stmt->tops = topMarkers(sql);
  stmt->prepared = true;
  return SQL_SUCCESS;
}

using Clock = std::chrono::steady_clock;

// Without a query timeout a wait ends after this long, so that a test fails instead of hanging.
const auto kLongestWait = std::chrono::seconds(180);

// When the waits of one driver call give up: at the statement's query timeout, counted from the
// start of the call, or at the stand-in's own bound.
struct Deadline {
  Clock::time_point at;
  bool ownBound = false;
};

Deadline deadlineOf(const Stmt* stmt) {
  if (stmt->queryTimeout > 0) return {Clock::now() + std::chrono::seconds(stmt->queryTimeout), false};
  return {Clock::now() + kLongestWait, true};
}

Failure timeoutFailure(const Deadline& deadline) {
  if (deadline.ownBound) return {"HYT00", 0, "Query timeout expired (the stand-in waits at most 180 s)"};
  return {"HYT00", 0, "Query timeout expired"};
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string tableKey(const std::string& schema, const std::string& table) { return lowered(schema + "." + table); }

// Watches one step for rows that another session holds (see HeldRow): the step meets one when
// it writes the row, or reads the row's table without writing it (a read under READ COMMITTED
// waits for the row's lock; the search of an UPDATE or DELETE seeks only its own rows). Reads
// are known by table only, so a read of a held row's table waits whatever row it wants.
struct HoldWatch {
  sqlite3* db;
  std::vector<HeldRow> holds;
  std::set<std::string> read, written;
  std::optional<HeldRow> met;

  HoldWatch(sqlite3* data, std::vector<HeldRow> held) : db(data), holds(std::move(held)) {
    if (holds.empty()) return;
    sqlite3_update_hook(db, onUpdate, this);
    // Setting an authorizer makes SQLite compile the cached statements again, which tells it
    // the tables each of them uses.
    sqlite3_set_authorizer(db, onAuthorize, this);
  }
  ~HoldWatch() {
    if (holds.empty()) return;
    sqlite3_update_hook(db, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
  }
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;

  static void onUpdate(void* self, int, const char* schema, const char* table, sqlite3_int64 rowid) {
    HoldWatch* w = static_cast<HoldWatch*>(self);
    for (const HeldRow& h : w->holds)
      if (!w->met && h.rowid == rowid && tableKey(h.schema, h.table) == tableKey(schema, table)) w->met = h;
  }
  static int onAuthorize(void* self, int action, const char* table, const char*, const char* schema, const char*) {
    HoldWatch* w = static_cast<HoldWatch*>(self);
    if (!table || !schema) return SQLITE_OK;
    if (action == SQLITE_READ) w->read.insert(tableKey(schema, table));
    if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE)
      w->written.insert(tableKey(schema, table));
    return SQLITE_OK;
  }

  std::optional<HeldRow> conflict() const {
    if (met) return met;
    for (const HeldRow& h : holds) {
      std::string key = tableKey(h.schema, h.table);
      if (read.count(key) && !written.count(key)) return h;
    }
    return std::nullopt;
  }
};

// Waits until the hold on row has ended; false when the deadline came first.
bool waitForRelease(Dbc* dbc, const HeldRow& row, const Deadline& deadline) {
  for (;;) {
    bool held = false;
    for (const HeldRow& h : heldRows(dbc->controlStatements))
      held = held || (h.rowid == row.rowid && tableKey(h.schema, h.table) == tableKey(row.schema, row.table));
    if (!held) return true;
    if (Clock::now() >= deadline.at) return false;
    usleep(2000);
  }
}

enum class StepEnd { ok, failed, held };

// One attempt at a step, inside a transaction of its own (autocommit) or a savepoint of the open
// manual transaction, so that a failing step leaves none of its writes behind. A step that met a
// held row is undone as well: it waits, and then runs again from the start.
StepEnd attemptStep(Stmt* stmt, const Handler& step, Exec& exec, bool immediate, const HoldWatch& watch,
                    Failure& failure) {
  Dbc* dbc = stmt->dbc;
  sqlite3* db = dbc->data.get();
  StatementCache& statements = dbc->dataStatements;
  std::string error;
  if (dbc->autocommit) {
    if (!execCached(statements, immediate ? "BEGIN IMMEDIATE" : "BEGIN", error)) {
      failure = {"HYT00", 1222, "Lock request time out period exceeded. (" + error + ")"};
      return StepEnd::failed;
    }
  } else {
    if (!dbc->inTransaction) {
      if (!execCached(statements, "BEGIN IMMEDIATE", error)) {
        failure = {"HYT00", 1222, "Lock request time out period exceeded. (" + error + ")"};
        return StepEnd::failed;
      }
      dbc->inTransaction = true;
    }
    execCached(statements, "SAVEPOINT standin_statement", error);
  }
  bool ok = true;
  try {
    step(exec);
  } catch (const Failure& f) {
    failure = f;
    ok = false;
  } catch (const std::exception& e) {
    failure = {"HY000", 0, std::string("stand-in handler failed: ") + e.what()};
    ok = false;
  }
  bool held = watch.conflict().has_value();
  if (ok && !held && dbc->autocommit && !execCached(statements, "COMMIT", error)) {
    failure = {"HYT00", 1222, "Lock request time out period exceeded. (" + error + ")"};
    ok = false;
  }
  if (ok && !held) {
    if (!dbc->autocommit) execCached(statements, "RELEASE standin_statement", error);
    return StepEnd::ok;
  }
  if (dbc->autocommit) {
    if (sqlite3_get_autocommit(db) == 0) execCached(statements, "ROLLBACK", error);
  } else {
    execCached(statements, "ROLLBACK TO standin_statement", error);
    execCached(statements, "RELEASE standin_statement", error);
  }
  return held ? StepEnd::held : StepEnd::failed;
}

// Runs one step of the statement's batch: its results, and the steps it leaves for later.
bool runStep(Stmt* stmt, const Handler& step, const Deadline& deadline, std::vector<ResultSet>& results,
             std::vector<Handler>& later, Failure& failure) {
  Dbc* dbc = stmt->dbc;
  bool immediate = false;
  for (;;) {
    Exec exec{dbc->data.get(), stmt->sql, stmt->values, {}, 0, &dbc->dataStatements, &dbc->spareBytes, {}, false};
    exec.procedureRowsets = stmt->procedureRowsets;
    HoldWatch watch(dbc->data.get(), heldRows(dbc->controlStatements));
    StepEnd end = attemptStep(stmt, step, exec, immediate, watch, failure);
    if (end == StepEnd::held) {
      if (!waitForRelease(dbc, *watch.conflict(), deadline)) {
        failure = timeoutFailure(deadline);
        return false;
      }
      continue;
    }
    if (end == StepEnd::failed) {
      // A read that met a writer cannot wait for its lock; the step runs again holding one.
      if (dbc->autocommit && !immediate && failure.sqlstate == "HYT00" && failure.native == 1222) {
        immediate = true;
        continue;
      }
      return false;
    }
    if (exec.results.empty()) exec.addCount(exec.changes);
    results = std::move(exec.results);
    later = std::move(exec.later);
    return true;
  }
}

// Runs the batch's next steps until a result that the client sees is waiting or the batch has
// ended (with nocount, counts are not seen). touched tells whether a step gave a rowset or
// touched a row. False when a step fails; the rest of the batch is then dropped.
bool advance(Stmt* stmt, const Deadline& deadline, Failure& failure, bool& touched) {
  Dbc* dbc = stmt->dbc;
  while (stmt->current >= stmt->results.size() && !stmt->later.empty()) {
    Handler step = std::move(stmt->later.front());
    stmt->later.pop_front();
    std::vector<ResultSet> produced;
    std::vector<Handler> next;
    if (!runStep(stmt, step, deadline, produced, next, failure)) {
      stmt->later.clear();
      return false;
    }
    stmt->later.insert(stmt->later.begin(), std::make_move_iterator(next.begin()),
                       std::make_move_iterator(next.end()));
    for (ResultSet& r : produced) {
      settleTypes(r);
      if (!stmt->outcome.empty()) stmt->outcome += ", ";
      stmt->outcome +=
          r.columns.empty() ? std::to_string(r.affected) + " affected" : std::to_string(r.rows.size()) + " rows";
      touched = touched || !r.columns.empty() || r.affected != 0;
      if (!r.columns.empty() || !dbc->nocount) stmt->results.push_back(std::move(r));
    }
  }
  return true;
}

// With XACT_ABORT ON, a statement that fails inside a transaction rolls all of it back.
void abortOnError(Dbc* dbc) {
  if (!dbc->xactAbort || dbc->autocommit || !dbc->inTransaction) return;
  std::string error;
  endTransaction(dbc, false, error);
  journal(dbc, "rollback", "", {}, true, "XACT_ABORT");
}

SQLRETURN execute(Stmt* stmt) {
  Dbc* dbc = stmt->dbc;
  if (!stmt->prepared) return fail(stmt->diags, "HY010", 0, "Function sequence error");
  if (dbc->lost) return lostLink(stmt->diags);
  if (hasPendingResults(stmt)) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  if (otherBusyStatement(dbc, stmt)) return connectionBusy(stmt->diags);
  closeCursor(stmt);
  const Deadline deadline = deadlineOf(stmt);

  std::vector<Value> params;
  std::vector<ParamBinding> bindings;  // how each value of params was bound, for the journal
  for (size_t i = 1; i <= stmt->markers; ++i) {
    auto it = stmt->params.find(static_cast<SQLUSMALLINT>(i));
    if (it == stmt->params.end()) {
      fail(stmt->diags, "07002", 0, "COUNT field incorrect or syntax error");
      journal(dbc, "execute", stmt->sql, params, false, failureText(stmt->diags), bindings);
      return SQL_ERROR;
    }
    Value v;
    std::string error;
    if (!readParam(it->second, v, error)) {
      fail(stmt->diags, "HY000", 0, "Parameter " + std::to_string(i) + ": " + error);
      journal(dbc, "execute", stmt->sql, params, false, failureText(stmt->diags), bindings);
      return SQL_ERROR;
    }
    params.push_back(std::move(v));
    bindings.push_back(it->second);
  }

  StatementFaults stageFaults(dbc->controlStatements, stmt->sql);
  auto take = [&](const char* stage) { return stageFaults.take(stage); };
  auto failed = [&](const Failure& f) {
    fail(stmt->diags, f.sqlstate, f.native, f.message);
    journal(dbc, "execute", stmt->sql, params, false, failureText(stmt->diags), bindings);
    abortOnError(dbc);
    return SQL_ERROR;
  };
  // A slow ERP: the statement runs once its gates are open; it fails when its query timeout
  // expires first.
  if (!waitForGates(take("wait"), deadline.at)) return failed(timeoutFailure(deadline));
  std::vector<FaultRow> lost = take("lost");
  if (!lost.empty()) {
    std::string error;
    endTransaction(dbc, false, error);
    dbc->lost = true;
    lostLink(stmt->diags);
    journal(dbc, "execute", stmt->sql, params, false, "connection lost", bindings);
    return SQL_ERROR;
  }
  std::vector<FaultRow> faults = take("execute");
  if (!faults.empty()) {
    failInjected(stmt->diags, faults.front());
    journal(dbc, "execute", stmt->sql, params, false, failureText(stmt->diags), bindings);
    abortOnError(dbc);
    return SQL_ERROR;
  }
  for (size_t t : stmt->tops) {
    if (t < params.size() && (params[t].kind != Value::Int || params[t].i < 0)) {
      fail(stmt->diags, "42000", 1014, "A TOP or FETCH clause contains an invalid value.");
      journal(dbc, "execute", stmt->sql, params, false, failureText(stmt->diags), bindings);
      return SQL_ERROR;
    }
  }

  // A later statement of the batch fails: the execution itself succeeds with a first result
  // without rows, and the error comes when the client moves on. None of the writes stay, as when
  // the whole statement fails.
  std::vector<FaultRow> laterFault = take("moreresults");
  if (!laterFault.empty()) {
    Diags failedDiags;
    failInjected(failedDiags, laterFault.front());
    journal(dbc, "execute", stmt->sql, params, false, failureText(failedDiags), bindings);
    stmt->results.assign(1, ResultSet{});
    stmt->moreResultsFault = laterFault.front();
    stmt->current = 0;
    stmt->row = -1;
    stmt->fetchedTotal = 0;
    stmt->open = true;
    stmt->diags.rowCount = 0;
    return SQL_SUCCESS;
  }

  stmt->current = 0;
  stmt->row = -1;
  stmt->fetchedTotal = 0;
  stmt->outcome.clear();
  if (!stmt->sessionOptions.empty()) {
    for (const auto& [option, on] : stmt->sessionOptions) (option == "NOCOUNT" ? dbc->nocount : dbc->xactAbort) = on;
    journal(dbc, "session", stmt->sql, params, true, "ok", bindings);
    stmt->open = true;
    stmt->diags.rowCount = -1;
    return SQL_SUCCESS;
  }

  stmt->procedureRowsets = !take("rowsets").empty();
  stmt->values = params;
  stmt->later.clear();
  if (stmt->handler) {
    stmt->later.push_back(*stmt->handler);
  } else {
    std::string translation = *stmt->runtimeTranslation;
    stmt->later.push_back([translation](Exec& e) { runTranslation(e, translation); });
  }
  stmt->open = true;
  Failure failure;
  bool touched = false;
  if (!advance(stmt, deadline, failure, touched)) {
    closeCursor(stmt);
    return failed(failure);
  }
  bool noData = !touched;
  std::string outcome = noData ? "no data" : stmt->outcome.empty() ? "ok" : stmt->outcome;
  int64_t entry = journal(dbc, "execute", stmt->sql, params, true,
                          stmt->later.empty() ? outcome : outcome + ", pending", bindings);
  if (!stmt->later.empty()) stmt->journalEntry = entry;

  std::vector<FaultRow> fetch = take("fetch");
  if (!fetch.empty()) stmt->fetchFault = fetch.front();
  stmt->noTotal = !take("nototal").empty();
  stmt->diags.rowCount = stmt->results.empty() ? -1 : stmt->results.front().affected;
  return noData ? SQL_NO_DATA : SQL_SUCCESS;
}

SQLRETURN prepareText(Stmt* stmt, SQLCHAR* text, SQLINTEGER length) {
  if (!text) return fail(stmt->diags, "HY009", 0, "Invalid use of null pointer");
  std::string sql = length == SQL_NTS ? std::string(reinterpret_cast<const char*>(text))
                                      : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  return prepare(stmt, sql);
}

const ResultSet* currentResult(Stmt* stmt) {
  if (!stmt->open || stmt->current >= stmt->results.size()) return nullptr;
  return &stmt->results[stmt->current];
}

SQLRETURN numberOut(Stmt* stmt, const Value& v, SQLSMALLINT cType, SQLPOINTER target, SQLLEN* ind) {
  double real = 0;
  int64_t integer = 0;
  if (v.kind == Value::Int) {
    integer = v.i;
    real = static_cast<double>(v.i);
  } else if (v.kind == Value::Real) {
    real = v.r;
    integer = static_cast<int64_t>(v.r);
  } else {
    const std::string& s = v.s;
    char* end = nullptr;
    real = std::strtod(s.c_str(), &end);
    if (s.empty() || (end && *end)) return fail(stmt->diags, "22018", 0, "Invalid character value for cast");
    integer = static_cast<int64_t>(real);
  }
  auto put = [&](auto x) {
    if (target) std::memcpy(target, &x, sizeof x);
    if (ind) *ind = sizeof x;
    stmt->dataDone = true;
    return SQL_SUCCESS;
  };
  switch (cType) {
    case SQL_C_SLONG:
    case SQL_C_LONG:
      if (integer < INT32_MIN || integer > INT32_MAX) return fail(stmt->diags, "22003", 0, "Numeric value out of range");
      return put(static_cast<SQLINTEGER>(integer));
    case SQL_C_SBIGINT: return put(static_cast<SQLBIGINT>(integer));
    case SQL_C_SSHORT:
    case SQL_C_SHORT: return put(static_cast<SQLSMALLINT>(integer));
    case SQL_C_BIT: return put(static_cast<unsigned char>(integer != 0));
    case SQL_C_DOUBLE: return put(static_cast<SQLDOUBLE>(real));
    case SQL_C_FLOAT: return put(static_cast<SQLREAL>(real));
    default: return fail(stmt->diags, "07006", 0, "Restricted data type attribute violation");
  }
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
  switch (cType) {
    case SQL_C_CHAR: case SQL_C_BINARY: case SQL_C_SLONG: case SQL_C_LONG: case SQL_C_ULONG: case SQL_C_SSHORT:
    case SQL_C_SHORT: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_STINYINT: case SQL_C_TINYINT:
    case SQL_C_UTINYINT: case SQL_C_BIT: case SQL_C_DOUBLE: case SQL_C_FLOAT: break;
    default: return fail(stmt->diags, "HY003", 0, "Invalid application buffer type");
  }
  stmt->params[number] = ParamBinding{cType, sqlType, columnSize, buffer, bufferLength, indicator};
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (count) *count = r ? static_cast<SQLSMALLINT>(r->columns.size()) : 0;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT nameMax,
                                            SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size,
                                            SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || r->columns.empty()) return fail(stmt->diags, "07005", 0, "Prepared statement does not return a cursor");
  if (column < 1 || column > r->columns.size()) return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  size_t c = column - 1;
  int t = r->types[c];
  SQLULEN width = 0;
  if (t == SQL_BIGINT) {
    width = 19;
  } else if (t == SQL_DOUBLE) {
    width = 15;
  } else {
    for (const auto& row : r->rows) width = std::max<SQLULEN>(width, textLength(row[c], t == SQL_VARBINARY));
    width = std::max<SQLULEN>(width, 1);
  }
  if (type) *type = static_cast<SQLSMALLINT>(t);
  if (size) *size = width;
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE_UNKNOWN;
  return copyOut(stmt->diags, r->columns[c], name, nameMax, nameLength);
}

ERP_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || r->columns.empty()) return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  stmt->dataColumn = 0;
  // The fault fires on an empty result too: a failed fetch must not look like no rows.
  if (stmt->fetchFault && stmt->fetchedTotal >= stmt->fetchFault->afterRows)
    return failInjected(stmt->diags, *stmt->fetchFault);
  if (stmt->row + 1 >= static_cast<int64_t>(r->rows.size())) {
    stmt->row = static_cast<int64_t>(r->rows.size());
    return SQL_NO_DATA;
  }
  ++stmt->row;
  ++stmt->fetchedTotal;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                        SQLLEN bufferLength, SQLLEN* indicator) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (!r || stmt->row < 0 || stmt->row >= static_cast<int64_t>(r->rows.size()))
    return fail(stmt->diags, "24000", 0, "Invalid cursor state");
  if (column < 1 || column > r->columns.size()) return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  // Columns are read in ascending order (SQL_GETDATA_EXTENSIONS has no SQL_GD_ANY_ORDER).
  if (stmt->dataColumn != 0 && column < stmt->dataColumn)
    return fail(stmt->diags, "07009", 0, "Invalid descriptor index");
  const Value& v = r->rows[static_cast<size_t>(stmt->row)][column - 1];
  int t = r->types[column - 1];
  if (stmt->dataColumn != column) {
    stmt->dataColumn = column;
    stmt->dataOffset = 0;
    stmt->dataDone = false;
  }
  if (stmt->dataDone) return SQL_NO_DATA;
  if (v.isNull()) {
    if (!indicator) return fail(stmt->diags, "22002", 0, "Indicator variable required but not supplied");
    *indicator = SQL_NULL_DATA;
    stmt->dataDone = true;
    return SQL_SUCCESS;
  }
  if (cType == SQL_C_DEFAULT) {
    cType = t == SQL_BIGINT ? SQL_C_SBIGINT : t == SQL_DOUBLE ? SQL_C_DOUBLE : t == SQL_VARBINARY ? SQL_C_BINARY : SQL_C_CHAR;
  }
  if (cType == SQL_C_CHAR || cType == SQL_C_BINARY) {
    bool text = cType == SQL_C_CHAR;
    // Text and binary values are served from the row itself; only a value that needs converting
    // is written out, once for all pieces of the column.
    bool asStored = v.kind == Value::Text || (!text && v.kind == Value::Blob);
    if (!asStored && stmt->dataOffset == 0) stmt->dataText = valueText(v);
    const std::string& bytes = asStored ? v.s : stmt->dataText;
    size_t remaining = bytes.size() - stmt->dataOffset;
    if (indicator) *indicator = static_cast<SQLLEN>(remaining);
    size_t room = bufferLength <= 0 || !target ? 0 : static_cast<size_t>(bufferLength) - (text ? 1 : 0);
    size_t n = std::min(remaining, room);
    if (target && bufferLength > 0) {
      std::memcpy(target, bytes.data() + stmt->dataOffset, n);
      if (text) static_cast<char*>(target)[n] = 0;
    }
    stmt->dataOffset += n;
    if (n < remaining && stmt->noTotal && indicator) *indicator = SQL_NO_TOTAL;
    if (n < remaining) {
      stmt->diags.add("01004", 0, "String data, right truncated");
      stmt->diags.code = SQL_SUCCESS_WITH_INFO;
      return SQL_SUCCESS_WITH_INFO;
    }
    stmt->dataDone = true;
    return SQL_SUCCESS;
  }
  return numberOut(stmt, v, cType, target, indicator);
}

ERP_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle) {
  DriverTimer timer;
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  if (stmt->open && stmt->moreResultsFault) {
    FaultRow fault = *stmt->moreResultsFault;
    closeCursor(stmt);
    failInjected(stmt->diags, fault);
    abortOnError(stmt->dbc);
    return SQL_ERROR;
  }
  if (!stmt->open) {
    closeCursor(stmt);
    return SQL_NO_DATA;
  }
  ++stmt->current;
  stmt->row = -1;
  stmt->dataColumn = 0;
  // Moving past the results seen so far runs the batch's next statements.
  Failure failure;
  bool touched = false;
  if (!advance(stmt, deadlineOf(stmt), failure, touched)) {
    updateJournal(stmt->dbc->controlStatements, stmt->journalEntry, false, failure.sqlstate + ": " + failure.message);
    closeCursor(stmt);
    fail(stmt->diags, failure.sqlstate, failure.native, failure.message);
    abortOnError(stmt->dbc);
    return SQL_ERROR;
  }
  if (stmt->journalEntry && stmt->later.empty()) {
    updateJournal(stmt->dbc->controlStatements, stmt->journalEntry, true, stmt->outcome);
    stmt->journalEntry = 0;
  }
  if (stmt->current >= stmt->results.size()) {
    closeCursor(stmt);
    return SQL_NO_DATA;
  }
  stmt->diags.rowCount = stmt->results[stmt->current].affected;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  const ResultSet* r = currentResult(stmt);
  if (count) *count = !r ? -1 : r->columns.empty() ? static_cast<SQLLEN>(r->affected) : -1;
  return SQL_SUCCESS;
}

ERP_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  switch (option) {
    case SQL_CLOSE: closeCursor(stmt); return SQL_SUCCESS;
    case SQL_UNBIND: return SQL_SUCCESS;
    case SQL_RESET_PARAMS: stmt->params.clear(); return SQL_SUCCESS;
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

ERP_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT handle) {
  Stmt* stmt = asStmt(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->diags.clear();
  return SQL_SUCCESS;
}
