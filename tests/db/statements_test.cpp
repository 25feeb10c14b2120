// Statements, parameters and result rows through the driver manager and the stand-in ERP.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/console_capture.h"
#include "db/pool.h"
#include "erp_pool.h"

using namespace pos;

namespace {

// These texts serve twice: as the key given to addTranslation and as the statement passed to the
// pool. Both uses must share one constant, and the fault matches below are substrings of them.
const char* const kSelectText = "SELECT cText FROM dbo.tStmtTest WHERE k = ?";
const char* const kSelectData = "SELECT bData FROM dbo.tStmtTest WHERE k = ?";
const char* const kSelectAll = "SELECT k, cText FROM dbo.tStmtTest ORDER BY k";
// The markers are numbered by position, so the new text is bound first and the key second.
const char* const kUpdate = "UPDATE dbo.tStmtTest SET cText = ? WHERE k = ?";
const char* const kEcho = "SELECT ? AS v";
// The SELECT is the second statement of the batch, which lets a test make the failure come after
// the first one has already succeeded.
const char* const kUpdateThenSelect =
    "UPDATE dbo.tStmtTest SET cText = 'u' WHERE k = 1; SELECT k, cText FROM dbo.tStmtTest ORDER BY k";

// A connected pool of one slot over a table of our own.
struct StatementDb {
  // With a single slot, the tests can look at connections[0] directly, and a reconnect has to
  // reuse that same slot.
  ErpPool db{1};
  // Stays null when the connect fails; each test asserts on it before its first statement.
  DbConnection* conn = nullptr;

  // Each translation maps the server's text with plain ? markers to the SQLite text with numbered
  // ones. The table and the translations are in place before the pool connects.
  StatementDb() {
    db.erp.exec("CREATE TABLE dbo.tStmtTest (k INTEGER PRIMARY KEY, cText TEXT, bData BLOB)");
    db.erp.addTranslation(kSelectText, "SELECT cText FROM dbo.tStmtTest WHERE k = ?1");
    db.erp.addTranslation(kSelectData, "SELECT bData FROM dbo.tStmtTest WHERE k = ?1");
    db.erp.addTranslation(kSelectAll, "SELECT k, cText FROM dbo.tStmtTest ORDER BY k");
    db.erp.addTranslation(kUpdate, "UPDATE dbo.tStmtTest SET cText = ?1 WHERE k = ?2");
    db.erp.addTranslation(kEcho, "SELECT ?1 AS v");
    db.erp.addTranslation(kUpdateThenSelect, kUpdateThenSelect);
    if (db.pool.connect() == 0) conn = db.pool.acquire();
  }
  // The body runs before the member db is destroyed, so the pool still exists here. A test that
  // releases the slot early sets conn to nullptr, so that the same connection is not handed back
  // twice.
  ~StatementDb() { db.pool.release(conn); }

  // Row k gets the text 'r' followed by k: insertRows(2) gives (1, 'r1') and (2, 'r2'). bData
  // stays NULL.
  void insertRows(int n) {
    for (int k = 1; k <= n; k++)
      db.erp.exec("INSERT INTO dbo.tStmtTest (k, cText) VALUES (" + std::to_string(k) + ", 'r" +
                  std::to_string(k) + "')");
  }
};

std::string patternText(size_t n) {
  std::string s;
  // Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, all 26
  // letters occur before the pattern repeats, so a lost or doubled piece of a long value shows up.
  // No quote can occur, so the text fits into an SQL literal as it is.
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string patternBytes(size_t n) {
  std::string s;
  // The period of 251 is prime, so pieces cut at a power of two never start at the same point of
  // the pattern, and swapped or repeated pieces are noticed. Byte 0 occurs too, which checks that
  // binary values do not end at NUL.
  for (size_t i = 0; i < n; i++) s += static_cast<char>(i % 251);
  return s;
}

std::string hexLiteral(const std::string& bytes) {
  std::string hex = "X'";
  // Two hex digits and the terminating NUL.
  char buf[3];
  // The unsigned type matters: a negative char would be widened to an int, so 0x80 would print as
  // FFFFFF80 and be cut to FF in the small buffer.
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X", c);
    hex += buf;
  }
  return hex + "'";
}

TEST(DbExecute, UpdateTouchingNoRowSucceedsWithoutRows) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.insertRows(1);
  ConsoleCapture console;
  DbRows rows;
  // No row has key 99. The driver then answers "no data" instead of plain success, and the pool
  // must not treat that as an error.
  EXPECT_TRUE(t.db.pool.execute(t.conn, kUpdate, {sqlText("x"), sqlInt(99)}, rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(t.db.pool.execute(t.conn, kUpdate, {sqlText("y"), sqlInt(1)}, rows));
  console.stop();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(console.lines().size(), 0u) << console.dump();
  auto journal = t.db.erp.journal();
  // Only the two pool statements are counted; the connect and the fixture's own inserts do not
  // appear in this journal.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].outcome, "no data");
  EXPECT_EQ(t.db.erp.scalar("SELECT cText FROM dbo.tStmtTest WHERE k = 1"), "y");
}

// A pooled query keeps the rows read before a failed fetch; a statement on a held connection
// (order intake) fails instead, so that missing rows are never taken for rows that do not exist.
TEST(DbFetchFailure, PooledQueryKeepsTheRowsReadStatementOnAHeldConnectionFails) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.insertRows(5);
  erp::Fault fault;
  fault.match = "FROM dbo.tStmtTest ORDER BY k";
  fault.stage = "fetch";
  fault.diagCount = 2;
  fault.sqlstate = "HY000";

  // 0 fails on the very first fetch, 2 after two rows have been read. On a held connection both
  // must give the same result: false, and none of the rows already read.
  for (int afterRows : {0, 2}) {
    t.db.erp.clearFaults();
    fault.afterRows = afterRows;
    t.db.erp.injectFault(fault);
    // One placeholder row tells the outcomes apart: a cleared result would have size 0 and a
    // partial one size 2, while an untouched one keeps size 1.
    DbRows rows = {DbRow(1)};  // left as passed on failure
    ConsoleCapture console;
    EXPECT_FALSE(t.db.pool.execute(t.conn, kSelectAll, {}, rows)) << afterRows;
    console.stop();
    EXPECT_EQ(rows.size(), 1u) << afterRows;
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARN ODBC fetch: HY000 - injected fault (1/2) (50000)",
                                                        "WARN ODBC fetch: HY000 - injected fault (2/2) (50001)"}))
        << console.dump();
  }
  // The handle is reused cleanly by the next statement.
  t.db.erp.clearFaults();
  DbRows rows;
  EXPECT_TRUE(t.db.pool.execute(t.conn, kSelectAll, {}, rows));
  EXPECT_EQ(rows.size(), 5u);

  t.db.pool.release(t.conn);  // the pooled query borrows the slot itself
  t.conn = nullptr;
  // The fault still has afterRows = 2 from the last round of the loop, so r1 and r2 are read
  // before the fetch fails.
  t.db.erp.injectFault(fault);
  ConsoleCapture console;
  // The same fault as above, yet the pooled query reports success and logs nothing, so its caller
  // cannot tell a shortened list from a complete one.
  EXPECT_TRUE(t.db.pool.queryNoParams(kSelectAll, rows));
  console.stop();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].text, "r1");
  EXPECT_EQ(rows[1][1].text, "r2");
  EXPECT_EQ(console.lines().size(), 0u) << console.dump();
  EXPECT_EQ(t.db.pool.connections[0].inUse, 0);
  // A failed fetch alone does not mark the link as lost, so the slot would be borrowed again
  // without a new connect.
  EXPECT_EQ(t.db.pool.connections[0].linkLost, 0);
}

// Every result of a batch is read; the rows are those of its last result with columns.
TEST(DbExecute, RowsComeFromTheLastResultWithColumns) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.insertRows(3);
  struct Case {
    const char* tsql;
    const char* sqlite;
    std::vector<std::string> firstColumn;
  };
  // The cases share one table, so their order matters: the second sets row 1 to 'u', and the third
  // reads back u, r2, r3. In the fourth the last rowset is empty and still replaces the filled one
  // before it, so no rows are expected.
  const std::vector<Case> cases = {
      {"SELECT k FROM dbo.tStmtTest WHERE k < 0; SELECT k FROM dbo.tStmtTest ORDER BY k DESC",
       "SELECT k FROM dbo.tStmtTest WHERE k < 0; SELECT k FROM dbo.tStmtTest ORDER BY k DESC",
       {"3", "2", "1"}},
      {"UPDATE dbo.tStmtTest SET cText = 'u' WHERE k = 1; SELECT cText FROM dbo.tStmtTest WHERE k = 1",
       "UPDATE dbo.tStmtTest SET cText = 'u' WHERE k = 1; SELECT cText FROM dbo.tStmtTest WHERE k = 1",
       {"u"}},
      {"SELECT k FROM dbo.tStmtTest WHERE k = 2; SELECT cText FROM dbo.tStmtTest",
       "SELECT k FROM dbo.tStmtTest WHERE k = 2; SELECT cText FROM dbo.tStmtTest",
       {"u", "r2", "r3"}},
      {"SELECT k FROM dbo.tStmtTest WHERE k > 0; SELECT k FROM dbo.tStmtTest WHERE k > 9",
       "SELECT k FROM dbo.tStmtTest WHERE k > 0; SELECT k FROM dbo.tStmtTest WHERE k > 9",
       {}},
      // What follows a rowset runs only when the reader moves past it.
      {"SELECT k FROM dbo.tStmtTest WHERE k = 3; UPDATE dbo.tStmtTest SET cText = 'v' WHERE k = 3",
       "SELECT k FROM dbo.tStmtTest WHERE k = 3; UPDATE dbo.tStmtTest SET cText = 'v' WHERE k = 3",
       {"3"}},
  };
  for (const Case& c : cases) {
    t.db.erp.addTranslation(c.tsql, c.sqlite);
    DbRows rows;
    ASSERT_TRUE(t.db.pool.executeNoParams(t.conn, c.tsql, rows)) << c.tsql;
    std::vector<std::string> firstColumn;
    // Uses at(), which throws for a row without columns instead of reading past its end.
    for (const DbRow& row : rows) firstColumn.push_back(row.at(0).text);
    EXPECT_EQ(firstColumn, c.firstColumn) << c.tsql;
  }
  // The last case kept the rows of its SELECT, and this shows that the UPDATE behind it ran as
  // well: the pool went past the rowset to the end of the batch.
  EXPECT_EQ(t.db.erp.scalar("SELECT cText FROM dbo.tStmtTest WHERE k = 3"), "v");
}

TEST(DbFetchRows, ColumnsArriveAsTextBinaryOrNull) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  struct Case {
    const char* name;
    std::string textValue;  // SQLite expression for cText
    std::string dataValue;  // SQLite expression for bData
    ColumnKind textKind;
    std::string text;
    ColumnKind dataKind;
    std::string bytes;
  };
  // Text is cut at 4094 bytes: 5000 and 4095 bytes both arrive as 4094, while exactly 4094 arrives
  // whole. Binary values have no such limit here, and 10000 bytes come back complete.
  const std::string long5000 = patternText(5000);
  const std::string long4094 = patternText(4094);
  const std::string long4095 = patternText(4095);
  const std::string blob10000 = patternBytes(10000);
  const std::string blob8192 = patternBytes(8192);
  // The explicit length keeps the NUL and the b behind it; built from the literal alone, the
  // string would end after the a.
  const std::string withNul("a\0b", 3);
  const ColumnKind N = ColumnKind::null, T = ColumnKind::text, B = ColumnKind::binary;
  // Empty values differ by type: an empty string stays text, so it can be told from NULL, but an
  // empty blob arrives as null.
  const std::vector<Case> cases = {
      {"null", "NULL", "NULL", N, "", N, ""},
      {"empty", "''", "X''", T, "", N, ""},
      {"short", "'abc'", hexLiteral(withNul), T, "abc", B, withNul},
      {"number as text", "42", hexLiteral("\x01"), T, "42", B, "\x01"},
      {"5000 bytes", "'" + long5000 + "'", hexLiteral(blob10000), T, long5000.substr(0, 4094), B, blob10000},
      {"4094 bytes", "'" + long4094 + "'", hexLiteral(blob8192), T, long4094, B, blob8192},
      {"4095 bytes", "'" + long4095 + "'", "NULL", T, long4095.substr(0, 4094), N, ""},
  };
  // The index of a case is also the key of its row, which is how the second loop finds it again.
  for (size_t i = 0; i < cases.size(); i++) {
    t.db.erp.exec("INSERT INTO dbo.tStmtTest (k, cText, bData) VALUES (" + std::to_string(i) + ", " +
                  cases[i].textValue + ", " + cases[i].dataValue + ")");
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    DbRows rows;
    ASSERT_TRUE(t.db.pool.execute(t.conn, kSelectText, {sqlInt(static_cast<int64_t>(i))}, rows));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(rows[0][0].kind, c.textKind) << c.name;
    EXPECT_EQ(rows[0][0].text, c.text) << c.name;

    // Uses the same rows object as the text query. The size of 1 below shows that a successful
    // statement replaces the old rows and does not append to them.
    ASSERT_TRUE(t.db.pool.execute(t.conn, kSelectData, {sqlInt(static_cast<int64_t>(i))}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].kind, c.dataKind) << c.name;
    // Compared by length and content, so the NUL bytes in the values count.
    EXPECT_EQ(std::string(rows[0][0].bytes.begin(), rows[0][0].bytes.end()), c.bytes) << c.name;
    EXPECT_TRUE(rows[0][0].text.empty()) << c.name;
  }
}

// A driver that does not know the length of a long value says SQL_NO_TOTAL for each piece but the
// last: such a piece counts as a full buffer.
TEST(DbFetchRows, LongValuesOfUnknownLengthReadTheSame) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  const std::string long5000 = patternText(5000);
  const std::string blob20000 = patternBytes(20000);
  t.db.erp.exec("INSERT INTO dbo.tStmtTest (k, cText, bData) VALUES (1, '" + long5000 + "', " +
                hexLiteral(blob20000) + "), (2, 'short', " + hexLiteral("\x07") + ")");
  erp::Fault fault;
  // This part occurs in both the text and the data query, so one fault covers both column types.
  fault.match = "FROM dbo.tStmtTest WHERE k = ?";
  fault.stage = "nototal";
  t.db.erp.injectFault(fault);
  struct Case {
    int64_t k;
    std::string text, bytes;
  };
  // Row 1 needs several pieces for each value, and its text is cut at 4094 bytes as with known
  // lengths. The values of row 2 fit into a single piece, which is therefore the last and has a
  // known length.
  for (const Case& c : {Case{1, long5000.substr(0, 4094), blob20000}, Case{2, "short", "\x07"}}) {
    DbRows rows;
    ASSERT_TRUE(t.db.pool.execute(t.conn, kSelectText, {sqlInt(c.k)}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].kind, ColumnKind::text) << c.k;
    EXPECT_EQ(rows[0][0].text, c.text) << c.k;
    ASSERT_TRUE(t.db.pool.execute(t.conn, kSelectData, {sqlInt(c.k)}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].kind, ColumnKind::binary) << c.k;
    EXPECT_EQ(std::string(rows[0][0].bytes.begin(), rows[0][0].bytes.end()), c.bytes) << c.k;
  }
}

TEST(DbExecute, ParametersReachTheDatabaseAsBound) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  using K = erp::Value::Kind;
  // How each code is bound: C type, SQL type, column size, buffer length, indicator.
  const erp::Binding int32{SQL_C_SLONG, SQL_INTEGER, 4, 4, 4};
  // The column size, buffer length and indicator of the fixed-size types are all the width in
  // bytes: 8 for a 64-bit integer, 1 for a bit.
  const erp::Binding int64{SQL_C_SBIGINT, SQL_BIGINT, 8, 8, 8};
  const erp::Binding real{SQL_C_DOUBLE, SQL_DOUBLE, 8, 8, 8};
  const erp::Binding bit{SQL_C_BIT, SQL_BIT, 1, 1, 1};
  // The two sizes are separate because they differ for an empty text: the column size is at least
  // 1 while the buffer length is 0. Otherwise both count bytes, not characters: "Käse & Brot" has
  // 11 characters but 12 bytes in UTF-8.
  auto text = [](int64_t columnSize, int64_t bufferLength) {
    // SQL_NTS tells the driver to read up to the first NUL. That is why "ab\0cd" is bound with
    // size 5 but reaches the database as "ab".
    return erp::Binding{SQL_C_CHAR, SQL_WVARCHAR, columnSize, bufferLength, SQL_NTS};
  };
  // A type code the pool does not know is bound as an empty string, and the values in the
  // parameter are ignored.
  const erp::Binding unknown{SQL_C_CHAR, SQL_VARCHAR, 1, 0, 0};
  // A NULL keeps the types and column size of its parameter and changes the indicator. Character
  // types also get buffer length 0, so a null text holding "abc" is bound with column size 3 and
  // buffer length 0.
  auto null = [](erp::Binding b) {
    b.indicator = SQL_NULL_DATA;
    if (b.cType == SQL_C_CHAR) b.bufferLength = 0;
    return b;
  };
  // Of i, r and s only the one that belongs to kind is compared; the others are fillers.
  struct Case {
    const char* name;
    SqlParam param;
    K kind;
    int64_t i;
    double r;
    std::string s;
    erp::Binding binding;
  };
  // An int32 keeps the low 32 bits: 0x100000005 becomes 5 and 0xFFFFFFFF becomes -1. A boolean
  // looks at its lowest byte only, so 0x101 is 1 and 0x100 is 0. The int64 value is 2^53 + 1,
  // which a detour through a double would change.
  const std::vector<Case> cases = {
      {"int32", sqlInt(42), K::Int, 42, 0, "", int32},
      {"int32 low bits", sqlInt(0x100000005LL), K::Int, 5, 0, "", int32},
      {"int32 sign bit", sqlInt(0xFFFFFFFFLL), K::Int, -1, 0, "", int32},
      {"int64", sqlBigInt(9007199254740993LL), K::Int, 9007199254740993LL, 0, "", int64},
      {"int64 negative", sqlBigInt(-5000000000LL), K::Int, -5000000000LL, 0, "", int64},
      {"real code 3", sqlReal(2.5), K::Real, 0, 2.5, "", real},
      {"real code 2", SqlParam{static_cast<SqlType>(2), {}, 0, -0.125, false}, K::Real, 0, -0.125, "", real},
      {"text", sqlText("Käse & Brot"), K::Text, 0, 0, "Käse & Brot", text(12, 12)},
      {"text code 6", SqlParam{static_cast<SqlType>(6), "x", 0, 0, false}, K::Text, 0, 0, "x", text(1, 1)},
      {"empty text is not NULL", sqlText(""), K::Text, 0, 0, "", text(1, 0)},
      {"text ends at NUL", sqlText(std::string("ab\0cd", 5)), K::Text, 0, 0, "ab", text(5, 5)},
      {"boolean lowest byte", SqlParam{SqlType::boolean, {}, 0x101, 0, false}, K::Int, 1, 0, "", bit},
      {"boolean zero byte", SqlParam{SqlType::boolean, {}, 0x100, 0, false}, K::Int, 0, 0, "", bit},
      {"unknown code", SqlParam{static_cast<SqlType>(9), "ignored", 7, 0, false}, K::Text, 0, 0, "", unknown},
      {"null int32", sqlNull(SqlType::int32), K::Null, 0, 0, "", null(int32)},
      {"null int64", sqlNull(SqlType::int64), K::Null, 0, 0, "", null(int64)},
      {"null real", sqlNull(SqlType::real), K::Null, 0, 0, "", null(real)},
      {"null boolean", sqlNull(SqlType::boolean), K::Null, 0, 0, "", null(bit)},
      {"null text", sqlNull(SqlType::text), K::Null, 0, 0, "", null(text(1, 0))},
      {"null text keeps its size", SqlParam{SqlType::text, "abc", 0, 0, true}, K::Null, 0, 0, "", null(text(3, 0))},
      {"null unknown", sqlNull(static_cast<SqlType>(9)), K::Null, 0, 0, "", null(unknown)},
  };
  for (const Case& c : cases) {
    // Empties the journal so that entry 0 is the statement of this case.
    t.db.erp.clearJournal();
    DbRows rows;
    ASSERT_TRUE(t.db.pool.execute(t.conn, kEcho, {c.param}, rows)) << c.name;
    auto journal = t.db.erp.journal();
    ASSERT_EQ(journal.size(), 1u) << c.name;
    ASSERT_EQ(journal[0].params.size(), 1u) << c.name;
    const erp::Value& got = journal[0].params[0];
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind == K::Int) {
      EXPECT_EQ(got.i, c.i) << c.name;
    } else if (c.kind == K::Real) {
      EXPECT_DOUBLE_EQ(got.r, c.r) << c.name;
    } else if (c.kind == K::Text) {
      EXPECT_EQ(got.s, c.s) << c.name;
    }
    ASSERT_EQ(journal[0].bindings.size(), 1u) << c.name;
    const erp::Binding& b = journal[0].bindings[0];
    EXPECT_EQ(b.cType, c.binding.cType) << c.name;
    EXPECT_EQ(b.sqlType, c.binding.sqlType) << c.name;
    EXPECT_EQ(b.columnSize, c.binding.columnSize) << c.name;
    EXPECT_EQ(b.bufferLength, c.binding.bufferLength) << c.name;
    EXPECT_EQ(b.indicator, c.binding.indicator) << c.name;
    ASSERT_EQ(rows.size(), 1u) << c.name;
    // Whatever type was bound, a value that is not NULL is read back as text.
    EXPECT_EQ(rows[0][0].kind, c.kind == K::Null ? ColumnKind::null : ColumnKind::text) << c.name;
  }

  // Several parameters keep their marker order.
  const char* three = "SELECT ? AS a, ? AS b, ? AS c";
  t.db.erp.addTranslation(three, "SELECT ?1 AS a, ?2 AS b, ?3 AS c");
  DbRows rows;
  // Three different types, one of them NULL, so that swapped parameters would show in the result.
  ASSERT_TRUE(t.db.pool.execute(t.conn, three, {sqlText("one"), sqlInt(2), sqlNull(SqlType::text)}, rows));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0].text, "one");
  EXPECT_EQ(rows[0][1].text, "2");
  EXPECT_EQ(rows[0][2].kind, ColumnKind::null);
}

TEST(DbExecute, FailuresAreReportedWithEachDiagnosticRecord) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.insertRows(2);
  struct Case {
    const char* name;
    erp::Fault fault;  // empty stage: none
    std::string sql;
    std::vector<std::string> lines;  // expected line prefixes, in order
  };
  // The match is the table name, so the fault also hits the batch that starts with an UPDATE.
  auto fault = [](const char* stage, int diagCount, const char* sqlstate) {
    erp::Fault f;
    f.match = "dbo.tStmtTest";
    f.stage = stage;
    f.diagCount = diagCount;
    f.sqlstate = sqlstate;
    return f;
  };
  // With no diagnostic record there is still one line, so a failure is never silent. An error in a
  // later statement of a batch is logged as an execute error, like one in the first.
  const std::vector<Case> cases = {
      {"unknown text", {}, "SELECT nothing FROM dbo.tNowhere", {"WARN ODBC prepare: 42000 - "}},
      {"three records", fault("execute", 3, "40001"), kSelectAll,
       {"WARN ODBC execute: 40001 - injected fault", "WARN ODBC execute: 40001 - injected fault",
        "WARN ODBC execute: 40001 - injected fault"}},
      {"no record", fault("execute", 0, "HY000"), kSelectAll, {"WARN ODBC execute failed (no diag)"}},
      {"prepare", fault("prepare", 2, "42S02"), kSelectAll,
       {"WARN ODBC prepare: 42S02 - injected fault", "WARN ODBC prepare: 42S02 - injected fault"}},
      {"later statement of a batch", fault("moreresults", 2, "23000"), kUpdateThenSelect,
       {"WARN ODBC execute: 23000 - injected fault", "WARN ODBC execute: 23000 - injected fault"}},
  };
  for (const Case& c : cases) {
    // Clears the fault of the previous case, which would match this one's table too.
    t.db.erp.clearFaults();
    if (!c.fault.stage.empty()) t.db.erp.injectFault(c.fault);
    DbRows rows = {DbRow(1)};  // left as passed on failure
    ConsoleCapture console;
    EXPECT_FALSE(t.db.pool.execute(t.conn, c.sql, {}, rows)) << c.name;
    console.stop();
    EXPECT_EQ(rows.size(), 1u) << c.name;
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << "\n" << console.dump();
    // Only the start of each line is compared, since the rest holds the message text and the
    // native error number.
    for (size_t i = 0; i < lines.size(); i++)
      EXPECT_EQ(lines[i].compare(0, c.lines[i].size(), c.lines[i]), 0) << c.name << ": " << lines[i];
  }

  // A message longer than the 512-byte buffer is logged cut to 511 bytes.
  t.db.erp.clearFaults();
  // Of the 600 bytes, 511 and the terminating NUL fill the buffer. The native error number is
  // still logged after the cut text.
  erp::Fault longMessage = fault("execute", 1, "HY000");
  longMessage.message = patternText(600);
  t.db.erp.injectFault(longMessage);
  {
    DbRows rows;
    ConsoleCapture console;
    EXPECT_FALSE(t.db.pool.execute(t.conn, kSelectAll, {}, rows));
    console.stop();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"WARN ODBC execute: HY000 - " +
                                                        longMessage.message.substr(0, 511) + " (50000)"});
  }

  // The connection goes on serving after a failed statement.
  t.db.erp.clearFaults();
  DbRows rows;
  EXPECT_TRUE(t.db.pool.execute(t.conn, kSelectAll, {}, rows));
  EXPECT_EQ(rows.size(), 2u);
}

// A lost link fails every later statement of its holder; the slot is connected again when it is
// next borrowed, and nothing that failed is run a second time.
TEST(DbExecute, LostConnectionFailsItsHolderAndIsReplacedOnTheNextBorrow) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.insertRows(1);
  const char* count = "SELECT COUNT(*) FROM dbo.tStmtTest";
  t.db.erp.addTranslation(count, count);
  erp::Fault lost;
  // Matches kSelectAll but not the count query, which has no ORDER BY. With times = 1 the fault is
  // used up by the first statement, so the new connection works.
  lost.match = "ORDER BY k";
  lost.stage = "lost";
  lost.times = 1;
  t.db.erp.injectFault(lost);
  const std::string lostLine = "WARN ODBC pool: connection 0 to localhost/" + t.db.erp.database + " lost";
  ConsoleCapture console;
  DbRows rows;
  EXPECT_FALSE(t.db.pool.execute(t.conn, kSelectAll, {}, rows));
  // This text has no translation, but the expected state is 08S01 and not 42000: the statement
  // fails because of the lost link, before its text matters.
  EXPECT_FALSE(t.db.pool.execute(t.conn, "SELECT 1", {}, rows));
  EXPECT_EQ(t.conn->linkLost, 1);
  t.db.pool.release(t.conn);
  t.conn = nullptr;
  // A lost link is connected again at once, not after the pool's interval.
  EXPECT_EQ(t.db.pool.queryScalar(count, {}, -1), 1);
  console.stop();

  std::vector<std::string> lines = console.lines();
  // Two records from the failed execute, one line for the lost link, two records from the later
  // prepare and one for the new connection. The loss is reported once although two statements
  // failed.
  ASSERT_EQ(lines.size(), 6u) << console.dump();
  for (size_t i : {0, 1}) EXPECT_EQ(lines[i].rfind("WARN ODBC execute: 08S01 - ", 0), 0u) << lines[i];
  EXPECT_EQ(lines[2], lostLine);
  for (size_t i : {3, 4}) EXPECT_EQ(lines[i].rfind("WARN ODBC prepare: 08S01 - ", 0), 0u) << lines[i];
  EXPECT_EQ(lines[5], "OK ODBC pool: 1 connections to localhost/" + t.db.erp.database);

  int connects = 0, withStatement = 0;
  for (const erp::JournalEntry& e : t.db.erp.journal(true)) {
    if (e.kind == "connect") connects++;
    // One entry for this statement across both connections shows that it was not run again after
    // the reconnect.
    if (e.sql == kSelectAll) withStatement++;
  }
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(withStatement, 1);
  EXPECT_EQ(t.db.pool.connections[0].linkLost, 0);
}

TEST(DbQueryScalar, ReducesTheFirstColumnToAnInteger) {
  StatementDb t;
  ASSERT_NE(t.conn, nullptr);
  t.db.pool.release(t.conn);  // queryScalar borrows the slot itself
  t.conn = nullptr;
  t.insertRows(3);
  const char* count = "SELECT COUNT(*) FROM dbo.tStmtTest";
  const char* none = "SELECT k FROM dbo.tStmtTest WHERE k < 0";
  t.db.erp.addTranslation(count, count);
  t.db.erp.addTranslation(none, none);
  struct Case {
    const char* name;
    const char* sql;
    std::vector<SqlParam> params;
    int64_t expected;
  };
  // A number is read from the start of the text: leading blanks and a sign are accepted, and
  // reading stops at the first other character, so "123abc" gives 123. One above the largest int64
  // gives the fallback rather than a clamped value, as do NULL, text without digits and an empty
  // result.
  const std::vector<Case> cases = {
      {"count", count, {}, 3},
      {"digits then letters", kEcho, {sqlText("123abc")}, 123},
      {"blanks and sign", kEcho, {sqlText("  -45")}, -45},
      {"largest", kEcho, {sqlText("9223372036854775807")}, INT64_MAX},
      {"out of range", kEcho, {sqlText("9223372036854775808")}, -1},
      {"no digits", kEcho, {sqlText("abc")}, -1},
      {"empty text", kEcho, {sqlText("")}, -1},
      {"null", kEcho, {sqlNull(SqlType::text)}, -1},
      {"bigint", kEcho, {sqlBigInt(-9000000000LL)}, -9000000000LL},
      {"no row", none, {}, -1},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(t.db.pool.queryScalar(c.sql, c.params, -1), c.expected) << c.name;
    console.stop();
    // Falling back is silent as long as the statement itself succeeded.
    EXPECT_EQ(console.lines().size(), 0u) << c.name << "\n" << console.dump();
  }

  ConsoleCapture console;
  // A fallback other than -1 shows that the caller's value is returned and not a fixed one.
  EXPECT_EQ(t.db.pool.queryScalar("SELECT nothing FROM dbo.tNowhere", {}, 77), 77);
  console.stop();
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u) << console.dump();
  EXPECT_EQ(lines[0].rfind("WARN ODBC prepare: 42000 - ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WARN ODBC scalar query failed");
  // The slot is given back on the failure path too; with a pool of one, a slot kept here would
  // block every later query.
  EXPECT_EQ(t.db.pool.connections[0].inUse, 0);
}

}  // namespace
