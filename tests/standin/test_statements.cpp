// Statements through the stand-in as the server sees them: results, data in pieces, parameters,
// row versions and transactions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "composite_text.h"
#include "erp_fixture.h"
#include "odbc_client.h"
#include "store.h"

using erp_test::Connection;
using erp_test::Outcome;
using erp_test::run;

namespace {

// Gives each test its own ERP, since GoogleTest builds a new fixture object per test. applyEnv
// runs in SetUp, before a test body opens its first Connection.
struct StandIn : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override { erp.applyEnv(); }
};

// Makes NULL visible as a marker, so that comparing with "" fails for a NULL cell and passes only
// for an empty one.
std::string text(const erp_test::Cell& c) { return c.value_or("<NULL>"); }

// No translation was added for this text, so the failure has to come from prepare, before anything
// runs. The message must carry the statement, which tells a maintainer which translation is
// missing.
TEST_F(StandIn, UnknownStatementFailsAtPrepareNamingItsText) {
  Connection c(erp.connectionString());
  ASSERT_TRUE(c.connected());
  Outcome o = run(c, "SELECT kArtikel FROM dbo.tArtikel WHERE 1 = 1");
  EXPECT_EQ(o.prepare, SQL_ERROR);
  ASSERT_EQ(o.diags.size(), 1u);
  EXPECT_EQ(o.diags[0].state, "42000");
  EXPECT_NE(o.diags[0].message.find("SELECT kArtikel FROM dbo.tArtikel WHERE 1 = 1"), std::string::npos);
  // The exact text matters: one blank more is another statement.
  EXPECT_EQ(run(c, "SELECT  1").prepare, SQL_ERROR);
  // Works without a call to addTranslation in this test, and shows that the handle is usable after
  // two failed prepares.
  EXPECT_TRUE(run(c, "SELECT 1").ok());
  EXPECT_TRUE(erp_test::diagnostics(SQL_HANDLE_STMT, c.stmt).empty());  // cleared by the next call
}

TEST_F(StandIn, ColumnsArriveAsTheServerReadsThem) {
  // The first text is what the client sends and must match exactly; the second is the SQLite
  // statement run in its place. Here it yields one column for each kind of value: integer, real,
  // text, empty text, NULL, two bound texts and an empty blob.
  erp.addTranslation("VALUES ?, ?", "SELECT 42, 2.5, 'abc', '', NULL, ?1, ?2, zeroblob(0)");
  Connection c(erp.connectionString());
  Outcome o = run(c, "VALUES ?, ?", {erp_test::pText(std::string(5000, 'x')), erp_test::pText("")});
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o.results.size(), 1u);
  const auto& row = o.results[0][0];
  EXPECT_EQ(text(row[0]), "42");
  EXPECT_EQ(text(row[1]), "2.5");
  EXPECT_EQ(text(row[2]), "abc");
  EXPECT_EQ(text(row[3]), "");
  // NULL and the empty texts around it must stay distinct: this cell has no value, while its
  // neighbours have one of length 0.
  EXPECT_FALSE(row[4].has_value());
  EXPECT_EQ(text(row[5]).size(), 5000u);  // read in pieces with 01004 until the last
  EXPECT_EQ(text(row[6]), "");
  EXPECT_EQ(text(row[7]), "");
  // The reported type follows the SQLite value: 42 is a BIGINT, 2.5 a DOUBLE, 'abc' a VARCHAR and
  // the blob, though empty, a VARBINARY.
  EXPECT_EQ(o.types[0][0], SQL_BIGINT);
  EXPECT_EQ(o.types[0][1], SQL_DOUBLE);
  EXPECT_EQ(o.types[0][2], SQL_VARCHAR);
  EXPECT_EQ(o.types[0][7], SQL_VARBINARY);
}

// Calls ODBC directly instead of through run, because the return code and the indicator of each
// single piece are what is tested.
TEST_F(StandIn, GetDataCutsTextAndSendsBinaryInPieces) {
  erp.exec("INSERT INTO dbo.tBild (kBild, cHash, bBild, cQuelle) VALUES (1, 'h', randomblob(10000), 'a.jpg')");
  erp.addTranslation("PIECES", "SELECT bBild, hex(bBild), printf('%.*c', 5000, 'y') FROM dbo.tBild");
  Connection c(erp.connectionString());
  ASSERT_EQ(SQLPrepare(c.stmt, (SQLCHAR*)"PIECES", SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(c.stmt), SQL_SUCCESS);
  SQLSMALLINT type = 0;
  SQLDescribeCol(c.stmt, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
  EXPECT_EQ(type, SQL_VARBINARY);
  ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);

  std::vector<unsigned char> buf(8192);
  SQLLEN ind = 0;
  std::string bytes;
  // The indicator tells how many bytes were left before the call, not how many were copied: 10000
  // with a buffer of 8192. The second call then reports 10000 - 8192 = 1808 and fits, and a third
  // finds the column used up.
  EXPECT_EQ(SQLGetData(c.stmt, 1, SQL_C_BINARY, buf.data(), 8192, &ind), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(ind, 10000);
  EXPECT_EQ(erp_test::diagnostics(SQL_HANDLE_STMT, c.stmt).at(0).state, "01004");
  bytes.append(reinterpret_cast<char*>(buf.data()), 8192);
  EXPECT_EQ(SQLGetData(c.stmt, 1, SQL_C_BINARY, buf.data(), 8192, &ind), SQL_SUCCESS);
  EXPECT_EQ(ind, 1808);
  bytes.append(reinterpret_cast<char*>(buf.data()), 1808);
  EXPECT_EQ(SQLGetData(c.stmt, 1, SQL_C_BINARY, buf.data(), 8192, &ind), SQL_NO_DATA);

  std::vector<char> textBuf(4095);
  // Text gives up one byte of the buffer to the terminating NUL, so 4095 bytes carry 4094
  // characters. The indicator still gives the full length, two hex digits for each of the 10000
  // bytes.
  EXPECT_EQ(SQLGetData(c.stmt, 2, SQL_C_CHAR, textBuf.data(), 4095, &ind), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(ind, 20000);
  EXPECT_EQ(std::string(textBuf.data()).size(), 4094u);
  std::string hex;
  static const char* digits = "0123456789ABCDEF";
  // Rebuilds the hex text from the bytes read above, high half first, in capitals as SQLite's
  // hex() writes it: byte 0xAF becomes "AF". Comparing it with column 2 proves both pieces arrived
  // complete and in order.
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(std::string(textBuf.data()), hex.substr(0, 4094));

  // Only 4094 of the 5000 characters are taken. The rest is left unread on purpose: the next fetch
  // must move on regardless and report the end of the rows.
  EXPECT_EQ(SQLGetData(c.stmt, 3, SQL_C_CHAR, textBuf.data(), 4095, &ind), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(ind, 5000);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);
  SQLFreeStmt(c.stmt, SQL_CLOSE);
}

TEST_F(StandIn, ParametersReachSqliteAsBound) {
  // A NULL parameter is checked through typeof, which answers "null" as text, so the value SQLite
  // received is seen and not just an empty cell on the way back.
  erp.addTranslation("ECHO ?, ?, ?, ?, ?, ?, ?, ?", "SELECT ?1, ?2, ?3, ?4, ?5, ?6, typeof(?7), typeof(?8)");
  Connection c(erp.connectionString());
  // These kinds have no helper like p32, so they are filled in member order: kind, i, r, s. A Bit
  // takes its value from i.
  erp_test::Param bit{erp_test::Param::Bit, 1, 0, {}};
  erp_test::Param nullInt{erp_test::Param::NullInt, 0, 0, {}};
  erp_test::Param nullText{erp_test::Param::NullText, 0, 0, {}};
  Outcome o = run(c, "ECHO ?, ?, ?, ?, ?, ?, ?, ?",
                  {erp_test::p32(-7), erp_test::p64(9000000000LL), erp_test::pReal(0.25),
                   erp_test::pText(std::string("ab\0cd", 5)), erp_test::pText(""), bit, nullInt, nullText});
  ASSERT_TRUE(o.ok()) << (o.diags.empty() ? "" : o.diags[0].message);
  const auto& row = o.results.at(0).at(0);
  EXPECT_EQ(text(row[0]), "-7");
  EXPECT_EQ(text(row[1]), "9000000000");
  EXPECT_EQ(text(row[2]), "0.25");
  EXPECT_EQ(text(row[3]), "ab");  // SQL_NTS: the text ends at the NUL byte
  EXPECT_EQ(text(row[4]), "");    // empty, not NULL
  EXPECT_EQ(text(row[5]), "1");
  EXPECT_EQ(text(row[6]), "null");
  EXPECT_EQ(text(row[7]), "null");

  // One value for eight markers on the same connection. If the eight bindings of the run before
  // were still in force, nothing would be missing and 07002 would not appear.
  Outcome missing = run(c, "ECHO ?, ?, ?, ?, ?, ?, ?, ?", {erp_test::p32(1)});
  EXPECT_EQ(missing.execute, SQL_ERROR);
  EXPECT_EQ(missing.diags.at(0).state, "07002");
}

TEST_F(StandIn, NegativeTopFailsLikeSqlServer) {
  erp.addTranslation("SELECT TOP (?) kKundenGruppe FROM dbo.tKundenGruppe",
                     "SELECT kKundenGruppe FROM dbo.tKundenGruppe LIMIT ?1");
  erp.exec("INSERT INTO dbo.tKundenGruppe (cName) VALUES ('a'), ('b'), ('c')");
  Connection c(erp.connectionString());
  Outcome two = run(c, "SELECT TOP (?) kKundenGruppe FROM dbo.tKundenGruppe", {erp_test::p32(2)});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.results.at(0).size(), 2u);
  Outcome negative = run(c, "SELECT TOP (?) kKundenGruppe FROM dbo.tKundenGruppe", {erp_test::p32(-1)});
  EXPECT_EQ(negative.execute, SQL_ERROR);
  EXPECT_EQ(negative.diags.at(0).state, "42000");
  EXPECT_EQ(negative.diags.at(0).native, 1014);
}

// Under ODBC 3 an UPDATE that matches no row answers SQL_NO_DATA, not SQL_SUCCESS. Outcome::ok()
// accepts both, so the test compares the execute code itself.
TEST_F(StandIn, StatementTouchingNoRowReturnsNoData) {
  erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a')");
  erp.addTranslation("UPDATE dbo.tKundenGruppe SET cName = ? WHERE kKundenGruppe = ?",
                     "UPDATE dbo.tKundenGruppe SET cName = ?1 WHERE kKundenGruppe = ?2");
  Connection c(erp.connectionString());
  const std::string update = "UPDATE dbo.tKundenGruppe SET cName = ? WHERE kKundenGruppe = ?";
  // Key 99 does not exist and key 1 does; the same text and value thus give both codes.
  EXPECT_EQ(run(c, update, {erp_test::pText("x"), erp_test::p32(99)}).execute, SQL_NO_DATA);
  EXPECT_EQ(run(c, update, {erp_test::pText("x"), erp_test::p32(1)}).execute, SQL_SUCCESS);
  EXPECT_EQ(erp.scalar("SELECT cName FROM dbo.tKundenGruppe"), "x");
}

// Walks three results by hand, as Outcome keeps only those with columns and would drop the
// UPDATE's count. SQLMoreResults is the step from one to the next.
TEST_F(StandIn, BatchServesEveryResultInOrder) {
  erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (2, 'b')");
  erp.addTranslation("BATCH",
                     "SELECT cName FROM dbo.tKundenGruppe WHERE 0;"
                     "UPDATE dbo.tKundenGruppe SET nStandard = 1 WHERE kKundenGruppe = 2;"
                     "SELECT kKundenGruppe, cName FROM dbo.tKundenGruppe ORDER BY 1;");
  Connection c(erp.connectionString());
  ASSERT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"BATCH", SQL_NTS), SQL_SUCCESS);
  // Starts at -1, a value no result can have, so a call that leaves the variable alone does not
  // pass for a count of 0.
  SQLSMALLINT columns = -1;
  SQLNumResultCols(c.stmt, &columns);
  // A SELECT without rows is still a result: it has its column, and its first fetch finds the end.
  EXPECT_EQ(columns, 1);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);
  ASSERT_EQ(SQLMoreResults(c.stmt), SQL_SUCCESS);
  SQLNumResultCols(c.stmt, &columns);
  EXPECT_EQ(columns, 0);  // the UPDATE's count
  SQLLEN count = 0;
  SQLRowCount(c.stmt, &count);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(SQLMoreResults(c.stmt), SQL_SUCCESS);
  SQLNumResultCols(c.stmt, &columns);
  EXPECT_EQ(columns, 2);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);
  EXPECT_EQ(SQLMoreResults(c.stmt), SQL_NO_DATA);
}

// One counter serves all tables, so versions from different tables can be compared. The values
// must rise in the order of the writes: category, article, touched, updated, deleted.
TEST_F(StandIn, RowVersionsRiseOnEveryWriteAcrossTables) {
  erp.exec("INSERT INTO dbo.tKategorie (kKategorie) VALUES (1);"
           "INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (1, 'A-1');");
  erp.addTranslation("TOUCH ?", "UPDATE dbo.tKategorie SET nSort = ?1");
  long long category = std::stoll(*erp.scalar("SELECT bRowversion FROM dbo.tKategorie"));
  long long article = std::stoll(*erp.scalar("SELECT bRowversion FROM dbo.tArtikel"));
  EXPECT_GT(article, category);

  Connection c(erp.connectionString());
  // This write goes through the driver, the others through the fixture's exec; both have to draw
  // from the same counter.
  ASSERT_TRUE(run(c, "TOUCH ?", {erp_test::p32(5)}).ok());
  long long touched = std::stoll(*erp.scalar("SELECT bRowversion FROM dbo.tKategorie"));
  EXPECT_GT(touched, article);

  erp.exec("UPDATE dbo.tArtikel SET cArtNr = 'A-2';"
           "INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES (3, 1);");
  long long updated = std::stoll(*erp.scalar("SELECT bRowversion FROM dbo.tArtikel"));
  long long deleted = std::stoll(*erp.scalar("SELECT bLastChanged FROM Pos.vDeletedEntity"));
  EXPECT_GT(updated, touched);
  EXPECT_GT(deleted, updated);
}

// MIN_ACTIVE_ROWVERSION() is the first row version of the oldest transaction still open, else
// @@DBTS + 1, and the lists read only below it.
TEST_F(StandIn, MinActiveRowversionIsTheOldestOpenTransactionsFirstVersion) {
  // A missing value becomes -1, which fails the comparison instead of reading an empty optional.
  auto number = [&](const std::string& sqlite) { return std::stoll(erp.scalar(sqlite).value_or("-1")); };
  const std::string minActive = std::string("SELECT ") + erp::kMinActiveRowversionSql;
  // The last row version handed out, the counterpart of @@DBTS.
  auto dbts = [&] { return number("SELECT n FROM main.standin_rowversion"); };
  Connection c(erp.connectionString());
  // Runs the server's composite list from row version 0 and joins the first column of its rows,
  // each followed by a blank, so one string shows both which composites are visible and in what
  // order.
  auto composites = [&] {
    Outcome o = run(c, erp::compositeListText(30, true), {erp_test::p32(10), erp_test::p32(0), erp_test::p32(0),
                                                          erp_test::p64(0)});
    EXPECT_TRUE(o.ok()) << (o.diags.empty() ? "" : o.diags[0].message);
    std::string parents;
    for (const auto& row : o.results.at(0)) parents += text(row[0]) + " ";
    return parents;
  };
  erp.exec("INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES"
           " (501, 1, 11, 1), (502, 2, 12, 1);");
  // With no transaction open, the bound lies one above the last version, so everything written so
  // far is below it.
  EXPECT_EQ(number(minActive), dbts() + 1);

  // One transaction takes a row version before it writes anything, a second one writes article 2,
  // and a change committed after both writes article 1.
  long long first = erp.reserveRowversion();
  EXPECT_EQ(first, dbts());
  // Suppose first is 101. This reservation then gets 102 and stamps article 2 with it, and the
  // committed insert of article 1 gets 103.
  long long second = erp.reserveRowversion("INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES (2, 502);");
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(number("SELECT bRowversion FROM dbo.tArtikel WHERE kArtikel = 2"), second);
  erp.exec("INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES (1, 501);");
  EXPECT_EQ(number("SELECT bRowversion FROM dbo.tArtikel WHERE kArtikel = 1"), second + 1);
  // The bound stays at 101 although 103 is already committed. Both articles lie at or above it, so
  // the list is empty.
  EXPECT_EQ(number(minActive), first);
  EXPECT_EQ(composites(), "");

  // A reservation whose writes fail leaves nothing behind.
  EXPECT_THROW(erp.reserveRowversion("INSERT INTO dbo.tArtikel (kArtikel) VALUES (2);"), std::runtime_error);
  // Article 2 already exists, so the insert failed on its key. The counter is back at 103 in the
  // example and only the two earlier reservations are still registered.
  EXPECT_EQ(dbts(), second + 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM main.standin_active_rowversion"), 2);

  erp.releaseRowversion(first);
  // The bound moves to the next oldest, 102. Article 2 carries exactly 102 and stays hidden,
  // because the list reads strictly below the bound.
  EXPECT_EQ(number(minActive), second);
  EXPECT_EQ(composites(), "");
  erp.releaseRowversion(second);
  EXPECT_EQ(number(minActive), dbts() + 1);
  // Both appear at once, lowest version first: article 2 with 102, then article 1 with 103. Had
  // article 1 been listed earlier, a reader paging on from 103 would have passed over article 2.
  EXPECT_EQ(composites(), "2 1 ");
}

TEST_F(StandIn, ManualTransactionCommitsOrRollsBackAcrossSchemas) {
  // One statement of the client writes to three schemas, so the checks below show whether a
  // rollback or commit reaches all of them together. The single parameter is used four times as
  // ?1.
  erp.addTranslation("WRITE ?",
                     "INSERT INTO Verkauf.tAuftrag (kAuftrag, cAuftragsNr) VALUES (?1, 'A');"
                     "INSERT INTO Pos.tAuftragMapping (kPosAuftrag, kShopSubShop, kAuftrag) VALUES (?1, 1, ?1);"
                     "UPDATE dbo.tpk SET nummer = nummer + 1 WHERE cName = 'tZahlung';");
  erp.exec("INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 10)");
  Connection c(erp.connectionString());
  // Runs WRITE as one manual transaction and ends it as asked. Autocommit is turned on again only
  // after SQLEndTran, when no open work is left for that switch to commit.
  auto transaction = [&](int key, SQLSMALLINT end) {
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    EXPECT_TRUE(run(c, "WRITE ?", {erp_test::p32(key)}).ok());
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, end), SQL_SUCCESS);
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  };
  transaction(7, SQL_ROLLBACK);
  EXPECT_EQ(erp.rows("SELECT kAuftrag FROM Verkauf.tAuftrag").size(), 0u);
  EXPECT_EQ(erp.rows("SELECT kAuftrag FROM Pos.tAuftragMapping").size(), 0u);
  // The counter is undone with the rows: it is 10 again after the rollback, so the committed run
  // takes it to 11 and not 12.
  EXPECT_EQ(erp.scalar("SELECT nummer FROM dbo.tpk"), "10");
  transaction(8, SQL_COMMIT);
  EXPECT_EQ(erp.scalar("SELECT kAuftrag FROM Verkauf.tAuftrag"), "8");
  EXPECT_EQ(erp.scalar("SELECT kAuftrag FROM Pos.tAuftragMapping"), "8");
  EXPECT_EQ(erp.scalar("SELECT nummer FROM dbo.tpk"), "11");

  // Another connection sees the work of an open transaction only once it is committed; turning
  // autocommit back on commits it.
  Connection reader(erp.connectionString());
  const std::string count = "SELECT COUNT(*) FROM Verkauf.tAuftrag";
  erp.addTranslation(count, count);
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  EXPECT_TRUE(run(c, "WRITE ?", {erp_test::p32(9)}).ok());
  // Only order 8 is committed at this point: 7 was rolled back and 9 is still open on the other
  // connection.
  EXPECT_EQ(run(reader, count).results.at(0).at(0).at(0), "1");
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  EXPECT_EQ(run(reader, count).results.at(0).at(0).at(0), "2");
}

// A failed statement undoes only itself as long as XACT_ABORT is off. Key 1 is inserted, its
// duplicate fails with 23000, key 2 is inserted, and the commit keeps both rows.
TEST_F(StandIn, FailedStatementInTransactionLeavesEarlierWork) {
  erp.addTranslation("ADD ?", "INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (?1, 'v')");
  Connection c(erp.connectionString());
  SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  EXPECT_TRUE(run(c, "ADD ?", {erp_test::p32(1)}).ok());
  Outcome duplicate = run(c, "ADD ?", {erp_test::p32(1)});
  EXPECT_EQ(duplicate.execute, SQL_ERROR);
  EXPECT_EQ(duplicate.diags.at(0).state, "23000");
  // The transaction must still accept work after the error, without a rollback in between.
  EXPECT_TRUE(run(c, "ADD ?", {erp_test::p32(2)}).ok());
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(erp.rows("SELECT kVersandArt FROM dbo.tVersandArt ORDER BY 1").size(), 2u);
}

}  // namespace

namespace {

// The driver's own CPU time reaches the control area at each commit and disconnect, where the order
// benchmark reads it between batches.
TEST_F(StandIn, DriverTimeIsPublishedAtCommitAndDisconnect) {
  // Counts to 200000 inside SQLite to give the driver measurable work without needing any table
  // rows.
  erp.addTranslation("WORK", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)"
                             " SELECT COUNT(*) FROM n");
  EXPECT_EQ(erp.driverTime().calls, 0);
  {
    // The inner block ends the connection's life before the last check, since the destructor is
    // what disconnects.
    Connection c(erp.connectionString());
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    ASSERT_TRUE(run(c, "WORK").ok());
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT), SQL_SUCCESS);
    // A copy of the figures as of the commit, to compare with after more work.
    erp::TestErp::DriverTime committed = erp.driverTime();
    EXPECT_GE(committed.calls, 3);        // connect, prepare, execute
    EXPECT_GT(committed.ns, 1000000);     // the query alone takes well over a millisecond
    ASSERT_TRUE(run(c, "WORK").ok());
    EXPECT_EQ(erp.driverTime().calls, committed.calls);  // nothing new before the next commit
  }
  // The second run added at least a prepare and an execute to the three calls before. It was never
  // committed, so only the disconnect can have published them.
  EXPECT_GE(erp.driverTime().calls, 5);
}

}  // namespace
