// Faults on demand and the journal of received statements.
#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "odbc_client.h"

using erp_test::Connection;
using erp_test::Outcome;
using erp_test::run;

namespace {

// The three rows are the base for the row counts in the tests below.
struct StandInFaults : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override {
    erp.applyEnv();
    erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
};

const char* kGroups = "SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe";

// The last case fails with no record at all, which callers of ODBC must cope with too. In each
// round the fault is used up by the first run, so the second shows that the same connection still
// works afterwards.
TEST_F(StandInFaults, PrepareAndExecuteFaultsCarryTheirRecords) {
  struct Case {
    std::string stage;
    int diagCount;
  } cases[] = {{"prepare", 3}, {"execute", 1}, {"execute", 0}};
  Connection c(erp.connectionString());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stage + " with " + std::to_string(k.diagCount) + " records");
    erp.injectFault({.match = "tKundenGruppe", .stage = k.stage, .diagCount = k.diagCount, .times = 1,
                     .sqlstate = "40001", .message = "deadlock victim"});
    Outcome o = run(c, kGroups);
    // The two stages report through different codes. When prepare fails, run() returns at once and
    // never executes.
    EXPECT_EQ(k.stage == "prepare" ? o.prepare : o.execute, SQL_ERROR);
    ASSERT_EQ(o.diags.size(), static_cast<size_t>(k.diagCount));
    for (const auto& d : o.diags) {
      EXPECT_EQ(d.state, "40001");
      // rfind() with position 0 tests for a prefix, so the message may have more text after it.
      EXPECT_EQ(d.message.rfind("deadlock victim", 0), 0u);
    }
    Outcome again = run(c, kGroups);  // times = 1: the next run passes
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.results.at(0).size(), 3u);
  }
}

// Two rows arrive and the third fetch fails. The outcome is still ok(), since prepare and execute
// succeeded; the failure shows in the records alone. Without a message of its own the fault says
// "injected fault".
TEST_F(StandInFaults, FetchFailsAfterTheGivenRows) {
  erp.injectFault({.match = "tKundenGruppe", .stage = "fetch", .afterRows = 2});
  Connection c(erp.connectionString());
  Outcome o = run(c, kGroups);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.results.at(0).size(), 2u);
  ASSERT_EQ(o.diags.size(), 1u);
  EXPECT_EQ(o.diags[0].message, "injected fault");
}

TEST_F(StandInFaults, MoreResultsFaultFailsTheNextResultAndKeepsNoWrite) {
  const char* batch = "UPDATE dbo.tKundenGruppe SET cName = 'x'; SELECT cName FROM dbo.tKundenGruppe";
  // The batch is registered as its own translation, so the text is the same on both sides.
  erp.addTranslation(batch, batch);
  erp.injectFault({.match = "tKundenGruppe", .stage = "moreresults", .diagCount = 2, .times = 1, .sqlstate = "23000",
                   .message = "constraint violated"});
  Connection c(erp.connectionString());
  // Uses the ODBC calls directly instead of run(), to look at the state between the two results.
  // The cast is needed because SQLPrepare() takes a non-const pointer.
  SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch));
  ASSERT_EQ(SQLPrepare(c.stmt, text, SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(SQLExecute(c.stmt), SQL_SUCCESS);
  SQLSMALLINT columns = -1;
  SQLNumResultCols(c.stmt, &columns);
  EXPECT_EQ(columns, 0);
  EXPECT_EQ(SQLMoreResults(c.stmt), SQL_ERROR);
  // Has to be read before the next SQLMoreResults(), which discards the records of the failed one.
  auto diags = erp_test::diagnostics(SQL_HANDLE_STMT, c.stmt);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].state, "23000");
  EXPECT_EQ(diags[1].message.rfind("constraint violated", 0), 0u);
  EXPECT_EQ(SQLMoreResults(c.stmt), SQL_NO_DATA);
  // The UPDATE had reported success, but the later failure in the same batch must undo it, so the
  // old names are still there.
  EXPECT_EQ(erp.rows("SELECT cName FROM dbo.tKundenGruppe ORDER BY cName"),
            (erp::Rows{{"a"}, {"b"}, {"c"}}));
  EXPECT_FALSE(erp.journal().back().ok);

  Outcome again = run(c, batch);  // times = 1: the next run passes
  ASSERT_TRUE(again.ok());
  // The UPDATE has no columns and adds no table, so the first result is the SELECT, which now sees
  // the new names.
  EXPECT_EQ(again.results.at(0), (erp_test::Table{{"x"}, {"x"}, {"x"}}));
}

// The match text occurs in kGroups but not in SELECT 1, so the first statement still passes. The
// fault fires once, yet the connection stays lost: a later prepare and even the rollback fail,
// while the other connection goes on working.
TEST_F(StandInFaults, LostConnectionFailsEveryLaterStatement) {
  erp.injectFault({.match = "ORDER BY kKundenGruppe", .stage = "lost", .times = 1});
  Connection broken(erp.connectionString());
  Connection other(erp.connectionString());
  SQLSetConnectAttr(broken.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  EXPECT_TRUE(run(broken, "SELECT 1").ok());
  Outcome lost = run(broken, kGroups);
  EXPECT_EQ(lost.execute, SQL_ERROR);
  EXPECT_EQ(lost.diags.at(0).state, "08S01");
  EXPECT_EQ(run(broken, "SELECT 1").prepare, SQL_ERROR);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, broken.dbc, SQL_ROLLBACK), SQL_ERROR);
  EXPECT_TRUE(run(other, kGroups).ok());
}

// `skip` lets one connection pass before the fault counts, and `times` then uses it up on the
// second, so the third connects again.
TEST_F(StandInFaults, ConnectFaultCanHitOneConnectionOfSeveral) {
  erp.injectFault({.match = "", .stage = "connect", .times = 1, .skip = 1, .sqlstate = "08001",
                   .message = "TCP Provider: Connection refused"});
  Connection first(erp.connectionString());
  Connection second(erp.connectionString());
  Connection third(erp.connectionString());
  EXPECT_TRUE(first.connected());
  EXPECT_FALSE(second.connected());
  ASSERT_FALSE(second.connectDiags.empty());
  EXPECT_EQ(second.connectDiags[0].state, "08001");
  EXPECT_TRUE(third.connected());
}

TEST_F(StandInFaults, JournalKeepsRolledBackStatementsWithTheirParameters) {
  // The question marks become ?1 and ?2 in the translation, tying each to its place in the
  // parameter list.
  erp.addTranslation("DELETE FROM dbo.tKundenGruppe WHERE kKundenGruppe = ? AND cName = ?",
                     "DELETE FROM dbo.tKundenGruppe WHERE kKundenGruppe = ?1 AND cName = ?2");
  Connection c(erp.connectionString());
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  EXPECT_TRUE(run(c, "DELETE FROM dbo.tKundenGruppe WHERE kKundenGruppe = ? AND cName = ?",
                  {erp_test::p32(2), erp_test::pText("b")})
                  .ok());
  EXPECT_EQ(run(c, "SELECT nothing").prepare, SQL_ERROR);
  // Autocommit is off, so this takes back the DELETE and the three rows are there again; the
  // journal must keep its entry all the same.
  SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK);
  EXPECT_EQ(erp.rows("SELECT 1 FROM dbo.tKundenGruppe").size(), 3u);

  std::vector<erp::JournalEntry> entries = erp.journal();
  // By default the journal holds the two statements. The connect, begin and rollback entries
  // appear when it is called with true, as checked at the end.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "execute");
  EXPECT_TRUE(entries[0].ok);
  EXPECT_EQ(entries[0].outcome, "1 affected");
  ASSERT_EQ(entries[0].params.size(), 2u);
  EXPECT_EQ(entries[0].params[0].i, 2);
  EXPECT_EQ(entries[0].params[1].s, "b");
  EXPECT_EQ(entries[1].sql, "SELECT nothing");
  EXPECT_FALSE(entries[1].ok);
  // The outcome of a failed statement starts with its SQLSTATE; that of a successful change gives
  // the number of rows, as in "1 affected".
  EXPECT_EQ(entries[1].outcome.rfind("42000", 0), 0u);

  std::vector<std::string> kinds;
  for (const auto& e : erp.journal(true)) kinds.push_back(e.kind);
  // The failed statement appears as "prepare", because it never got as far as executing.
  EXPECT_EQ(kinds, (std::vector<std::string>{"connect", "begin", "execute", "prepare", "rollback"}));
}

}  // namespace
