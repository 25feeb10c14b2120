// Statements of the pool against an ERP that others use: procedures that return rows before they
// end, rows held by another session, and the connection's session settings.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "erp_pool.h"
#include "support/console_capture.h"

using namespace pos;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kOrderTotals =
    "DECLARE @auftrag_calc Verkauf.TYPE_spAuftragEckdatenBerechnen;INSERT INTO @auftrag_calc "
    "VALUES (?);EXEC Verkauf.spAuftragEckdatenBerechnen @auftrag = @auftrag_calc";

// How statements were read before every batch was read to its end: the rows of the first result
// set that has rows, then the cursor closed.
void readFirstRowsetAndClose(SQLHSTMT stmt, const char* sql, SQLINTEGER key) {
  SQLLEN indicator = 4;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)));
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 4, 0, &key, 4, &indicator);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt)));
  for (;;) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    bool rows = false;
    if (columns > 0) {
      while (SQL_SUCCEEDED(SQLFetch(stmt))) rows = true;
    }
    if (rows || !SQL_SUCCEEDED(SQLMoreResults(stmt))) break;
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
}

// A procedure whose own rowset comes before its work: stopping at the first rowset cancels the
// work; reading the batch to its end keeps it.
TEST(DbBatches, AProcedureRowsetBeforeItsWorkIsReadPast) {
  ErpPool db(1);
  ASSERT_EQ(db.pool.connect(), 0);
  db.erp.setProcedureRowsets(true);
  db.erp.exec("INSERT INTO Verkauf.tAuftrag (kAuftrag, cAuftragsNr) VALUES (7, 'AU-7'), (8, 'AU-8');"
              "INSERT INTO Verkauf.tAuftragPosition (kAuftrag, fAnzahl, fVkNetto, fMwSt, fRabatt) VALUES "
              "(7, 2, 10, 0, 0), (8, 1, 5, 0, 0)");
  DbLease lease(db.pool);
  ASSERT_NE(lease.conn, nullptr);
  auto totals = [&](int key) {
    return db.erp.scalar("SELECT fWertNetto FROM Verkauf.tAuftragEckdaten WHERE kAuftrag = " + std::to_string(key));
  };

  readFirstRowsetAndClose(lease.conn->stmt, kOrderTotals, 7);
  EXPECT_EQ(totals(7), std::nullopt);
  EXPECT_EQ(db.erp.journal().back().outcome, "1 affected, 1 rows, rest cancelled");

  DbRows rows;
  EXPECT_TRUE(db.pool.execute(lease.conn, kOrderTotals, {sqlInt(8)}, rows));
  EXPECT_EQ(totals(8), "5.0");
  EXPECT_EQ(db.erp.journal().back().outcome, "1 affected, 1 rows, 2 affected");
}

// A statement that fails leaves nothing pending: the transaction ends, the next statement runs
// on the same handle, and what the batch had not run yet never runs.
TEST(DbBatches, AFailedStatementClosesWhatItLeftPending) {
  ErpPool db(1);
  ASSERT_EQ(db.pool.connect(), 0);
  db.erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b')");
  const char* batch = "SELECT cName FROM dbo.tKundenGruppe; UPDATE dbo.tKundenGruppe SET cName = 'x'";
  db.erp.addTranslation(batch, batch);
  db.erp.injectFault({"SELECT cName FROM dbo.tKundenGruppe;", "fetch", 1, 1, 1});
  DbLease lease(db.pool);
  ASSERT_TRUE(db.pool.beginTransaction(lease.conn));
  DbRows rows;
  ConsoleCapture console;
  EXPECT_FALSE(db.pool.execute(lease.conn, batch, {}, rows));
  console.stop();
  EXPECT_EQ(console.count("WARN ODBC fetch: HY000 - injected fault"), 1) << console.dump();
  EXPECT_TRUE(db.pool.rollback(lease.conn));
  EXPECT_TRUE(db.pool.executeNoParams(lease.conn, "SELECT 1", rows));
  EXPECT_EQ(db.erp.rows("SELECT cName FROM dbo.tKundenGruppe ORDER BY kKundenGruppe"), (erp::Rows{{"a"}, {"b"}}));
  EXPECT_EQ(db.erp.journal().back().sql, "SELECT 1");
}

SQLULEN queryTimeout(SQLHSTMT stmt) {
  SQLULEN seconds = 99;
  SQLGetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, &seconds, 0, nullptr);
  return seconds;
}

TEST(DbQueryTimeout, EveryStatementHandleCarriesTheSetting) {
  const std::vector<std::pair<std::optional<std::string>, SQLULEN>> cases = {
      {std::nullopt, 15}, {"3", 3}, {"0", 0}, {"-4", 15}, {"x", 15}};
  for (const auto& [setting, seconds] : cases) {
    ErpPool db(2);
    db.env.set("MSSQL_QUERY_TIMEOUT", setting);
    ASSERT_EQ(db.pool.connect(), 0);
    for (const DbConnection& slot : db.pool.connections)
      EXPECT_EQ(queryTimeout(slot.stmt), seconds) << setting.value_or("unset");
    EXPECT_EQ(db.pool.queryTimeoutSeconds, static_cast<int>(seconds));
  }
}

// A row held by another session: the statement fails after the query timeout with the driver's
// diagnostics, the connection stays in the pool, and once the row is free the statement runs.
TEST(DbQueryTimeout, AHeldRowFailsTheStatementAndTheConnectionStays) {
  ErpPool db(1);
  db.env.set("MSSQL_QUERY_TIMEOUT", "1");
  ASSERT_EQ(db.pool.connect(), 0);
  db.erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b')");
  const char* rename = "UPDATE dbo.tKundenGruppe SET cName = 'x' WHERE kKundenGruppe = ?";
  const char* list = "SELECT cName FROM dbo.tKundenGruppe";
  db.erp.addTranslation(rename, "UPDATE dbo.tKundenGruppe SET cName = 'x' WHERE kKundenGruppe = ?1");
  db.erp.addTranslation(list, list);
  erp::RowHold hold = db.erp.hold("dbo.tKundenGruppe", "2");

  DbConnection* conn = db.pool.acquire();
  ASSERT_NE(conn, nullptr);
  DbRows rows;
  ConsoleCapture console;
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(db.pool.execute(conn, rename, {sqlInt(2)}, rows));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  console.stop();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARN ODBC execute: HYT00 - Query timeout expired (0)"});
  EXPECT_EQ(conn->timedOut, 1);
  EXPECT_EQ(conn->linkLost, 0);
  EXPECT_TRUE(db.pool.execute(conn, rename, {sqlInt(1)}, rows));
  db.pool.release(conn);

  EXPECT_FALSE(db.pool.queryNoParams(list, rows));  // a read of the held row's table waits too
  hold.end();
  EXPECT_TRUE(db.pool.queryNoParams(list, rows));
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(db.pool.connectedCount(), 1);
}

// SET NOCOUNT ON and SET XACT_ABORT ON are sent once on every connection, a reconnect included,
// as a batch of their own: prepared, SQL Server would restore them when the call returned.
TEST(DbSessionOptions, EveryConnectionSetsThemOnce) {
  ErpPool db(1);
  db.pool.reconnectInterval = {};
  ASSERT_EQ(db.pool.connect(), 0);
  auto sessions = [&] {
    std::vector<std::string> texts;
    for (const erp::JournalEntry& e : db.erp.journal(true))
      if (e.kind == "session") texts.push_back(e.sql);
    return texts;
  };
  EXPECT_EQ(sessions(), std::vector<std::string>{"SET NOCOUNT ON;SET XACT_ABORT ON"});
  for (const erp::JournalEntry& e : db.erp.journal(true)) {
    if (e.kind != "session") continue;
    EXPECT_EQ(e.outcome, "ok") << e.sql;
  }
  db.erp.injectFault({"SELECT 1", "lost", 0, 1, 1});
  EXPECT_EQ(db.pool.queryScalar("SELECT 1", {}, -1), -1);
  EXPECT_EQ(db.pool.queryScalar("SELECT 1", {}, -1), 1);
  EXPECT_EQ(sessions().size(), 2u);
}

}  // namespace
