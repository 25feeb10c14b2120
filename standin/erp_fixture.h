// Test fixture of the stand-in ERP: a fresh ERP database per test, with direct access to its data,
// faults on demand and the journal of the statements the driver received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry.h"

namespace erp {

// A fault the driver injects. Each matching event (a statement whose text contains match, or a connect
// whose connection string contains it) counts; the first skip events pass, the next times events fail
// (-1: all of them).
struct Fault {
  std::string match;  // substring of the statement text; "" matches every statement
  // "prepare", "execute", "fetch" (after afterRows rows), "lost", "connect", "nototal": the
  // statement runs, but every piece of a value but the last gives the length SQL_NO_TOTAL, as a
  // driver does for long data whose length it does not know, or "moreresults": a later statement
  // of a batch fails, so SQLExecute succeeds with one result without rows and the first
  // SQLMoreResults fails with the fault's records; none of the statement's writes stay (the
  // journal records it as failed), or "wait": the statement waits at execute until the file
  // named by message exists, then runs as usual; when its query timeout expires first it fails
  // with HYT00 "Query timeout expired" (without a timeout the stand-in gives up after 180 s).
  std::string stage;
  int afterRows = 0;
  int diagCount = 1;  // diagnostic records of the failure; 0 gives a failure without any
  int times = -1;
  int skip = 0;
  std::string sqlstate = "HY000";
  std::string message = "injected fault";
};

// How one parameter was bound (SQLBindParameter's arguments, the indicator's value at execution).
struct Binding {
  int cType = 0, sqlType = 0;
  int64_t columnSize = 0, bufferLength = 0;
  std::optional<int64_t> indicator;  // none when no indicator was bound
};

// One statement the driver received; kind "execute" or "prepare" (a statement that failed there).
// journal(true) also returns the connection events "connect", "disconnect", "begin", "commit",
// "rollback" (sql empty, or the login for connect; outcome "XACT_ABORT" for the rollback of a
// failed statement under SET XACT_ABORT ON) and "session" (a batch of SET options; outcome "ok",
// or "reverted" when it was prepared rather than executed directly, so none of them holds). The
// outcome of a batch whose later statements are still to run ends in ", pending" until they
// have run (or ", rest cancelled" when its cursor was closed first).
struct JournalEntry {
  std::string sql;
  std::vector<Value> params;
  std::vector<Binding> bindings;  // one per parameter, as params
  bool ok = false;
  std::string outcome;  // "3 rows", "1 affected", "no data", or "SQLSTATE: message"
  std::string kind;
  int64_t connection = 0;  // numbered per database in the order of connecting
};

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A row held by another session's open write transaction (see TestErp::hold); the hold ends
// with end() or when its owner goes.
struct RowHold {
  std::string database;
  int64_t id = 0;

  RowHold() = default;
  RowHold(std::string db, int64_t holdId) : database(std::move(db)), id(holdId) {}
  RowHold(RowHold&& other) noexcept : database(std::move(other.database)), id(other.id) { other.id = 0; }
  RowHold& operator=(RowHold&& other) noexcept;
  RowHold(const RowHold&) = delete;
  RowHold& operator=(const RowHold&) = delete;
  ~RowHold() { end(); }
  void end();
};

struct TestErp {
  std::string dir, database, user, password;  // fresh temp dir per test; removed with the last copy
  std::string odbcSysIni;                     // directory of the odbcinst.ini naming the driver
  std::shared_ptr<void> cleanup;

  // ODBCSYSINI and the MSSQL_* settings for the server.
  std::vector<std::pair<std::string, std::string>> env() const;
  void applyEnv() const;
  // The connection string the server builds from env(), for direct ODBC use.
  std::string connectionString() const;

  // Fixture data straight into SQLite (several statements allowed); row versions are taken as the
  // driver takes them. Throws std::runtime_error on failure.
  void exec(const std::string& sqlite) const;
  // Rows of a query as text (NULL as nullopt; integers and reals as SQLite writes them).
  Rows rows(const std::string& sqlite) const;
  // The first column of the first row, or nullopt.
  std::optional<std::string> scalar(const std::string& sqlite) const;

  // An open transaction of another ERP client, as SQL Server's MIN_ACTIVE_ROWVERSION() sees it: runs
  // the writes (SQLite text, may be empty) and returns the row version v the first of them took (or
  // that the reservation took alone); v counts as active, so MIN_ACTIVE_ROWVERSION() answers at most v,
  // until releaseRowversion(v) ends the transaction. Rows written meanwhile take v + 1 on.
  int64_t reserveRowversion(const std::string& writes = "") const;
  void releaseRowversion(int64_t version) const;
  // Holds the row of table ("dbo.tLaufendeNummern") whose primary key is key, as an ERP user's
  // open write transaction would, for at most seconds: a statement of the driver that writes the
  // row, or reads its table, waits until the hold ends or the statement's query timeout expires.
  RowHold hold(const std::string& table, const std::string& key, double seconds = 60) const;
  // The procedure emulations return a rowset of their own before they end (the rest of their work
  // runs when the client moves past it), as ERP procedures may.
  void setProcedureRowsets(bool on) const;

  void injectFault(const Fault& fault) const;
  void clearFaults() const;
  // How many events each fault has counted (fired or skipped), in the order of injection.
  std::vector<int64_t> faultHits() const;
  std::vector<JournalEntry> journal(bool withEvents = false) const;
  void clearJournal() const;
  // Registers, for this database only, an SQLite text that answers a T-SQL text (?1..?N are its
  // markers); the driver consults it after its built-in statements.
  void addTranslation(const std::string& tsql, const std::string& sqlite) const;
  // CPU time the driver spent in its connect, prepare, execute, commit and disconnect calls and the
  // number of those calls, summed over every process as published at each commit and disconnect
  // (benchmarks subtract the time from the server's CPU time).
  struct DriverTime {
    int64_t ns = 0, calls = 0;
  };
  DriverTime driverTime() const;
  // Replaces the stored login.
  void setLogin(const std::string& user, const std::string& password);
};

// Schema applied, login stored, odbcinst.ini written. Set POS_KEEP_TEST_DIRS=1 to keep the directory.
TestErp createTestErp();

// Path of the driver library and of the schema file of this build.
std::string driverPath();
std::string schemaPath();

}  // namespace erp
