// Rows held by another session's open write transaction: statements wait for them as SQL Server
// does, until the holder ends or the statement's query timeout expires.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "erp_fixture.h"
#include "odbc_client.h"
#include "store.h"
#include "support/child_process.h"

using erp_test::Connection;
using erp_test::Outcome;
using erp_test::run;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kRename = "UPDATE dbo.tKundenGruppe SET cName = 'x' WHERE kKundenGruppe = ?";
const char* const kList = "SELECT cName FROM dbo.tKundenGruppe ORDER BY kKundenGruppe";
const char* const kOther = "SELECT cName FROM dbo.tVersandArt";

struct StandInHolds : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override {
    erp.applyEnv();
    erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b');"
             "INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (1, 'Post')");
    erp.addTranslation(kRename, "UPDATE dbo.tKundenGruppe SET cName = 'x' WHERE kKundenGruppe = ?1");
    erp.addTranslation(kList, kList);
    erp.addTranslation(kOther, kOther);
  }
};

void setTimeout(Connection& c, SQLULEN seconds) {
  SQLSetStmtAttr(c.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With a query timeout of 1 s: a write of the held row and a read of its table fail after 1 s
// with the driver's timeout; other rows and other tables are not held up.
TEST_F(StandInHolds, StatementsMeetingAHeldRowTimeOut) {
  erp::RowHold hold = erp.hold("dbo.tKundenGruppe", "2");
  Connection c(erp.connectionString());
  setTimeout(c, 1);
  struct Case {
    const char* sql;
    std::vector<erp_test::Param> params;
    bool waits;
  } cases[] = {
      {kRename, {erp_test::p32(2)}, true},
      {kList, {}, true},
      {kRename, {erp_test::p32(1)}, false},
      {kOther, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Clock::time_point start = Clock::now();
    Outcome o = run(c, k.sql, k.params);
    double seconds = secondsSince(start);
    if (!k.waits) {
      EXPECT_TRUE(o.ok());
      EXPECT_LT(seconds, 0.5);
      continue;
    }
    EXPECT_EQ(o.execute, SQL_ERROR);
    ASSERT_EQ(o.diags.size(), 1u);
    EXPECT_EQ(o.diags[0].state, "HYT00");
    EXPECT_EQ(o.diags[0].native, 0);
    EXPECT_EQ(o.diags[0].message, "Query timeout expired");
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 2.0);
  }
  EXPECT_EQ(erp.scalar("SELECT cName FROM dbo.tKundenGruppe WHERE kKundenGruppe = 2"), "b");
  EXPECT_EQ(erp.scalar("SELECT cName FROM dbo.tKundenGruppe WHERE kKundenGruppe = 1"), "x");
}

// Without a timeout the statement waits for the holder, then runs.
TEST_F(StandInHolds, AStatementWithoutTimeoutRunsOnceTheHolderEnds) {
  erp::RowHold hold = erp.hold("dbo.tKundenGruppe", "2");
  Connection c(erp.connectionString());
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hold.end();
  });
  Clock::time_point start = Clock::now();
  Outcome o = run(c, kRename, {erp_test::p32(2)});
  double seconds = secondsSince(start);
  holder.join();
  EXPECT_TRUE(o.ok());
  EXPECT_GE(seconds, 0.3);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(erp.scalar("SELECT cName FROM dbo.tKundenGruppe WHERE kKundenGruppe = 2"), "x");
}

// A slow ERP (the "wait" fault) is bounded by the query timeout as well.
TEST_F(StandInHolds, AGatedStatementFailsWhenItsTimeoutExpires) {
  erp.injectFault({.match = "dbo.tVersandArt", .stage = "wait", .message = erp.dir + "/never"});
  Connection c(erp.connectionString());
  setTimeout(c, 1);
  Clock::time_point start = Clock::now();
  Outcome o = run(c, kOther);
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_EQ(o.execute, SQL_ERROR);
  ASSERT_FALSE(o.diags.empty());
  EXPECT_EQ(o.diags[0].state + " " + o.diags[0].message, "HYT00 Query timeout expired");
}

// The holder's transaction has taken a row version: MIN_ACTIVE_ROWVERSION() stays at it while the
// hold lasts, whatever commits meanwhile, and moves on when it ends or its deadline passes.
TEST_F(StandInHolds, AHoldKeepsItsRowVersionActive) {
  const std::string minActive = std::string("SELECT ") + erp::kMinActiveRowversionSql;
  auto number = [&](const std::string& sqlite) { return std::stoll(erp.scalar(sqlite).value_or("-1")); };
  auto dbts = [&] { return number("SELECT n FROM main.standin_rowversion"); };
  long long held = 0;
  {
    erp::RowHold hold = erp.hold("dbo.tKundenGruppe", "2");
    held = dbts();
    EXPECT_EQ(number(minActive), held);
    erp.exec("UPDATE dbo.tVersandArt SET cName = 'Bahn'; UPDATE dbo.tKundenGruppe SET cName = 'c' WHERE kKundenGruppe = 1");
    EXPECT_EQ(number(minActive), held);
  }
  EXPECT_EQ(number(minActive), dbts() + 1);

  // Long enough to be read while it lasts on a loaded machine; then its deadline passes.
  erp::RowHold brief = erp.hold("dbo.tKundenGruppe", "2", 0.5);
  EXPECT_EQ(number(minActive), dbts());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(number(minActive), dbts() + 1);
}

// erp-admin holds a row for a demo or a manual test until it is interrupted.
TEST_F(StandInHolds, ErpAdminHoldsARowUntilInterrupted) {
  support::ChildProcess admin;
  ASSERT_TRUE(admin.start({POS_ERP_ADMIN, "hold", erp.database, "dbo.tKundenGruppe", "1", "60"}));
  ASSERT_TRUE(admin.waitForOutput("held\n")) << admin.output;
  Connection c(erp.connectionString());
  setTimeout(c, 1);
  EXPECT_EQ(run(c, kRename, {erp_test::p32(1)}).execute, SQL_ERROR);
  kill(admin.pid, SIGTERM);
  ASSERT_TRUE(admin.waitForExit());
  EXPECT_EQ(admin.exitStatus, 0) << admin.output;
  EXPECT_TRUE(run(c, kRename, {erp_test::p32(1)}).ok());

  support::ChildProcess wrong;
  ASSERT_TRUE(wrong.start({POS_ERP_ADMIN, "hold", erp.database, "dbo.tKundenGruppe", "7", "60"}));
  ASSERT_TRUE(wrong.waitForExit());
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_NE(wrong.output.find("dbo.tKundenGruppe has no row kKundenGruppe = 7"), std::string::npos) << wrong.output;
}

}  // namespace
