// Faults that a test injects into the stand-in driver: look-up, counting, and the failures they make.
#include "faults.h"

#include <unistd.h>

#include <algorithm>

#include "driver.h"

namespace erp {

std::vector<FaultRow> takeFaults(StatementCache& control, const std::string& stage, const std::string& text) {
  std::vector<FaultRow> fired;
  // Most statements meet no fault: a plain read decides that without taking the write lock.
  if (!hasFault(control, stage, text)) return fired;
  std::string error;
  // The write lock is taken before hits is read, so two connections cannot both read the same
  // count and take the same event for theirs.
  if (!execCached(control, "BEGIN IMMEDIATE", error)) return fired;
  std::vector<std::pair<FaultRow, int64_t>> matching;
  // Ordering by id keeps the faults in the order of their ids, which decides the one that first()
  // returns.
  if (sqlite3_stmt* st = control.one("SELECT id, match, stage, afterRows, diagCount, times, skip, sqlstate, message, "
                                     "hits FROM fault WHERE stage = ?1 AND instr(?2, match) > 0 ORDER BY id")) {
    StmtLease lease{st};
    sqlite3_bind_text(st, 1, stage.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      FaultRow f;
      f.id = sqlite3_column_int64(st, 0);
      f.match = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      f.stage = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      f.afterRows = sqlite3_column_int(st, 3);
      f.diagCount = sqlite3_column_int(st, 4);
      f.times = sqlite3_column_int(st, 5);
      f.skip = sqlite3_column_int(st, 6);
      f.sqlstate = reinterpret_cast<const char*>(sqlite3_column_text(st, 7));
      f.message = reinterpret_cast<const char*>(sqlite3_column_text(st, 8));
      // The stored count plus one is the number of this event, counted from 1.
      matching.emplace_back(f, sqlite3_column_int64(st, 9) + 1);
    }
  }
  for (auto& [f, hits] : matching) {
    if (sqlite3_stmt* up = control.one("UPDATE fault SET hits = ?2 WHERE id = ?1")) {
      StmtLease lease{up};
      sqlite3_bind_int64(up, 1, f.id);
      sqlite3_bind_int64(up, 2, hits);
      sqlite3_step(up);
    }
    // With skip 1 and times 2, event 1 passes, events 2 and 3 fire, and event 4 passes again; with
    // times -1 every event from 2 on fires. The sum is taken in 64 bits so that a large skip and
    // times cannot overflow an int.
    if (hits > f.skip && (f.times < 0 || hits <= static_cast<int64_t>(f.skip) + f.times)) fired.push_back(f);
  }
  execCached(control, "COMMIT", error);
  return fired;
}

bool hasFault(StatementCache& control, const std::string& stage, const std::string& text) {
  // Without an open control database no fault matches; takeFaults relies on this test too, as it
  // calls here first.
  if (!control.db) return false;
  sqlite3_stmt* st = control.one("SELECT 1 FROM fault WHERE stage = ?1 AND instr(?2, match) > 0");
  if (!st) return false;
  StmtLease lease{st};
  sqlite3_bind_text(st, 1, stage.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return sqlite3_step(st) == SQLITE_ROW;
}

std::vector<std::string> faultStages(StatementCache& control, const std::string& text) {
  std::vector<std::string> stages;
  if (!control.db) return stages;
  sqlite3_stmt* st = control.one("SELECT DISTINCT stage FROM fault WHERE instr(?1, match) > 0");
  if (!st) return stages;
  StmtLease lease{st};
  // SQLITE_STATIC binds the text without a copy, so it must stay alive and unchanged while the
  // statement is stepped.
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  while (sqlite3_step(st) == SQLITE_ROW) stages.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  return stages;
}

// The stages are looked up once, here: a fault added later for a stage outside this list goes
// unnoticed by this record.
StatementFaults::StatementFaults(StatementCache& control, const std::string& text)
    : control(control), text(text), stages(faultStages(control, text)) {}

std::vector<FaultRow> StatementFaults::take(const std::string& stage) {
  bool any = std::find(stages.begin(), stages.end(), stage) != stages.end();
  return any ? takeFaults(control, stage, text) : std::vector<FaultRow>{};
}

std::optional<FaultRow> StatementFaults::first(const std::string& stage) {
  // Taking all of them, not just the first, keeps the counts of the other matching faults in step
  // with the events.
  std::vector<FaultRow> fired = take(stage);
  if (fired.empty()) return std::nullopt;
  return fired.front();
}

SQLRETURN failInjected(Diags& diags, const FaultRow& fault) {
  // A diagCount of 3 gives native codes 50000 to 50002 and messages ending in "(1/3)" to "(3/3)";
  // a single record keeps its message bare.
  for (int k = 1; k <= fault.diagCount; ++k) {
    std::string message = fault.message;
    if (fault.diagCount > 1) message += " (" + std::to_string(k) + "/" + std::to_string(fault.diagCount) + ")";
    diags.add(fault.sqlstate, 50000 + k - 1, message);
  }
  diags.code = SQL_ERROR;
  return SQL_ERROR;
}

bool waitForGates(const std::vector<FaultRow>& gates, std::chrono::steady_clock::time_point until) {
  for (const FaultRow& gate : gates) {
    // The file is tested before the clock, so a gate that is already open passes even after the
    // deadline. All gates share the one deadline.
    while (access(gate.message.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      usleep(1000);
    }
  }
  return true;
}

}  // namespace erp
