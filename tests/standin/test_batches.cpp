// Batches as SQL Server streams them through Driver 18 without MARS: later statements run when
// the client moves on, closing cancels them, pending results block the connection; session
// options; reading results as the driver allows.
#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "odbc_client.h"

using erp_test::Connection;
using erp_test::diagnostics;
using erp_test::run;

namespace {

const char* const kBatch = "SELECT cName FROM dbo.tKundenGruppe ORDER BY kKundenGruppe; "
                           "UPDATE dbo.tKundenGruppe SET cName = 'x'";

struct StandInBatches : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override {
    erp.applyEnv();
    erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    erp.addTranslation(kBatch, kBatch);
  }
  std::string names() const {
    std::string out;
    for (const auto& row : erp.rows("SELECT cName FROM dbo.tKundenGruppe ORDER BY kKundenGruppe")) out += *row[0];
    return out;
  }
};

SQLRETURN execDirect(SQLHSTMT stmt, const std::string& sql) {
  return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
}

SQLRETURN prepare(SQLHSTMT stmt, const std::string& sql) {
  return SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
}

std::string firstState(SQLSMALLINT type, SQLHANDLE handle) {
  auto d = diagnostics(type, handle);
  return d.empty() ? "" : d[0].state + " " + d[0].message;
}

TEST_F(StandInBatches, StatementsAfterARowsetRunWhenTheClientMovesPastIt) {
  Connection c(erp.connectionString());
  ASSERT_EQ(execDirect(c.stmt, kBatch), SQL_SUCCESS);
  while (SQL_SUCCEEDED(SQLFetch(c.stmt))) {
  }
  EXPECT_EQ(names(), "abc");  // the UPDATE has not run
  EXPECT_EQ(erp.journal().back().outcome, "3 rows, pending");
  EXPECT_EQ(SQLMoreResults(c.stmt), SQL_SUCCESS);
  SQLLEN count = 0;
  SQLRowCount(c.stmt, &count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(names(), "xxx");
  EXPECT_EQ(SQLMoreResults(c.stmt), SQL_NO_DATA);
  EXPECT_EQ(erp.journal().back().outcome, "3 rows, 3 affected");
}

TEST_F(StandInBatches, ClosingTheCursorCancelsTheRestOfTheBatch) {
  Connection c(erp.connectionString());
  for (bool freeStmt : {true, false}) {
    ASSERT_EQ(execDirect(c.stmt, kBatch), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    if (freeStmt) {
      EXPECT_EQ(SQLFreeStmt(c.stmt, SQL_CLOSE), SQL_SUCCESS);
    } else {
      EXPECT_EQ(SQLCloseCursor(c.stmt), SQL_SUCCESS);
    }
    EXPECT_EQ(names(), "abc");
    EXPECT_EQ(erp.journal().back().outcome, "3 rows, rest cancelled");
  }
  EXPECT_TRUE(run(c, "SELECT 1").ok());  // the handle is free again
  EXPECT_EQ(names(), "abc");
}

// Without MARS: the same handle answers 24000, another handle of the connection HY000, and the
// transaction cannot end while results are pending. Closing the cursor frees all of them.
TEST_F(StandInBatches, PendingResultsBlockTheConnection) {
  Connection c(erp.connectionString());
  SQLHSTMT other = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &other), SQL_SUCCESS);
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  ASSERT_EQ(execDirect(c.stmt, kBatch), SQL_SUCCESS);

  EXPECT_EQ(prepare(c.stmt, "SELECT 1"), SQL_ERROR);
  EXPECT_EQ(firstState(SQL_HANDLE_STMT, c.stmt), "24000 Invalid cursor state");
  EXPECT_EQ(execDirect(other, "SELECT 1"), SQL_ERROR);
  EXPECT_EQ(firstState(SQL_HANDLE_STMT, other), "HY000 Connection is busy with results for another command");
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK), SQL_ERROR);
  EXPECT_EQ(firstState(SQL_HANDLE_DBC, c.dbc), "HY000 Connection is busy with results for another command");

  // Read to its end, a result no longer holds the connection, but its handle still has a cursor.
  SQLFreeStmt(c.stmt, SQL_CLOSE);
  ASSERT_EQ(execDirect(c.stmt, "SELECT 1"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);
  EXPECT_EQ(execDirect(other, "SELECT 1"), SQL_SUCCESS);
  SQLFreeStmt(other, SQL_CLOSE);
  EXPECT_EQ(prepare(c.stmt, "SELECT 1"), SQL_ERROR);
  SQLFreeStmt(c.stmt, SQL_CLOSE);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(names(), "abc");
  SQLFreeHandle(SQL_HANDLE_STMT, other);
}

TEST_F(StandInBatches, ColumnsAreReadInAscendingOrder) {
  Connection c(erp.connectionString());
  const char* sql = "SELECT kKundenGruppe, cName FROM dbo.tKundenGruppe ORDER BY kKundenGruppe";
  erp.addTranslation(sql, sql);
  ASSERT_EQ(execDirect(c.stmt, sql), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
  char buffer[16];
  SQLLEN indicator = 0;
  EXPECT_EQ(SQLGetData(c.stmt, 2, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_SUCCESS);
  EXPECT_EQ(SQLGetData(c.stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_ERROR);
  EXPECT_EQ(firstState(SQL_HANDLE_STMT, c.stmt), "07009 Invalid descriptor index");
  ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);  // a new row starts again at any column
  EXPECT_EQ(SQLGetData(c.stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_SUCCESS);
  EXPECT_STREQ(buffer, "2");
  SQLFreeStmt(c.stmt, SQL_CLOSE);
}

TEST_F(StandInBatches, AFetchFaultFiresOnAnEmptyResultToo) {
  const char* none = "SELECT cName FROM dbo.tKundenGruppe WHERE kKundenGruppe > 9";
  erp.addTranslation(none, none);
  erp.injectFault({.match = "kKundenGruppe > 9", .stage = "fetch"});
  Connection c(erp.connectionString());
  ASSERT_EQ(execDirect(c.stmt, none), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_ERROR);
  EXPECT_EQ(firstState(SQL_HANDLE_STMT, c.stmt), "HY000 injected fault");
  SQLFreeStmt(c.stmt, SQL_CLOSE);
}

// SET NOCOUNT ON: counts are no results. SET XACT_ABORT ON: a failed statement rolls back its
// whole transaction, so a commit after it keeps nothing of it. Only a batch executed directly
// sets them: SQL Server restores the options a prepared call sets when the call returns.
TEST_F(StandInBatches, SessionOptionsAsSqlServerKeepsThem) {
  const char* insert = "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (4, 'd')";
  const char* kCountThenRows = "UPDATE dbo.tKundenGruppe SET cName = cName; SELECT cName FROM dbo.tKundenGruppe";
  erp.addTranslation(insert, insert);
  erp.addTranslation(kCountThenRows, kCountThenRows);
  erp.injectFault({.match = "SELECT 1", .stage = "execute"});
  enum class Sent { no, directly, prepared };
  for (Sent sent : {Sent::no, Sent::directly, Sent::prepared}) {
    SCOPED_TRACE(sent == Sent::no ? "without" : sent == Sent::directly ? "directly" : "prepared");
    bool options = sent == Sent::directly;
    erp.exec("DELETE FROM dbo.tKundenGruppe WHERE kKundenGruppe = 4");
    Connection c(erp.connectionString());
    if (sent == Sent::directly) {
      EXPECT_EQ(execDirect(c.stmt, "SET NOCOUNT ON;SET XACT_ABORT ON"), SQL_SUCCESS);
      EXPECT_EQ(SQLMoreResults(c.stmt), SQL_NO_DATA);
    } else if (sent == Sent::prepared) {
      EXPECT_TRUE(run(c, "SET NOCOUNT ON;SET XACT_ABORT ON").ok());
    }
    ASSERT_EQ(execDirect(c.stmt, kCountThenRows), SQL_SUCCESS);
    SQLSMALLINT columns = -1;
    SQLNumResultCols(c.stmt, &columns);
    EXPECT_EQ(columns, options ? 1 : 0);
    SQLFreeStmt(c.stmt, SQL_CLOSE);

    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    EXPECT_TRUE(run(c, insert).ok());
    EXPECT_EQ(run(c, "SELECT 1").execute, SQL_ERROR);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(erp.rows("SELECT cName FROM dbo.tKundenGruppe WHERE kKundenGruppe = 4").size(), options ? 0u : 1u);
  }
}

}  // namespace
