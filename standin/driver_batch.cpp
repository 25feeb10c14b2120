// The batch of an executed statement, run step by step as SQL Server streams it (see driver_batch.h),
// and SQLMoreResults, which moves the client past a result.
#include "driver_batch.h"

#include <unistd.h>

#include <iterator>

namespace erp {

namespace {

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

}  // namespace

// Without a query timeout a wait ends after this long, so that a test fails instead of hanging.
const auto kLongestWait = std::chrono::seconds(180);

Deadline deadlineOf(const Stmt* stmt) {
  if (stmt->queryTimeout > 0) return {Clock::now() + std::chrono::seconds(stmt->queryTimeout), false};
  return {Clock::now() + kLongestWait, true};
}

Failure timeoutFailure(const Deadline& deadline) {
  if (deadline.ownBound) return {"HYT00", 0, "Query timeout expired (the stand-in waits at most 180 s)"};
  return {"HYT00", 0, "Query timeout expired"};
}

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

}  // namespace erp

using namespace erp;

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
