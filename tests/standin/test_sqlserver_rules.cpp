// Where SQL Server refuses or reads a statement differently from plain SQLite, the stand-in answers as
// SQL Server does: MERGE terminators, float conversions that overflow, TOP WITH TIES, text into
// datetime under a day-first date format, and the case-insensitive collation.
#include <gtest/gtest.h>

#include <set>

#include "composite_text.h"
#include "erp_fixture.h"
#include "odbc_client.h"
#include "text_rules.h"

using erp_test::Connection;
using erp_test::Outcome;
using erp_test::p32;
using erp_test::pReal;
using erp_test::pText;
using erp_test::run;

namespace {

// GoogleTest builds a new fixture object for each test, so every test works on its own
// createTestErp() result. applyEnv() runs before the test body opens a Connection.
struct SqlServerRules : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override { erp.applyEnv(); }
};

// Gives NULL a visible text, so that a comparison tells it from an empty string.
std::string text(const erp_test::Cell& c) { return c.value_or("<NULL>"); }

// Ends without a semicolon; a test that needs one appends it. The markers bind in the order
// kAuftrag, kPosAuftrag, kShopSubShop.
const std::string kMerge =
    "MERGE INTO Pos.tAuftragMapping WITH (HOLDLOCK) AS Target USING (SELECT ? AS kAuftrag, ? AS "
    "kPosAuftrag, ? AS kShopSubShop) AS Source ON Target.kPosAuftrag = Source.kPosAuftrag AND "
    "Target.kShopSubShop = Source.kShopSubShop WHEN MATCHED THEN UPDATE SET Target.kAuftrag = "
    "Source.kAuftrag WHEN NOT MATCHED BY TARGET THEN INSERT (kAuftrag, kPosAuftrag, kShopSubShop) "
    "VALUES (Source.kAuftrag, Source.kPosAuftrag, Source.kShopSubShop)";

TEST_F(SqlServerRules, MergeWithoutItsTerminatorIsRefusedAtPrepare) {
  Connection c(erp.connectionString());
  ASSERT_TRUE(c.connected());
  // A leading DECLARE, a trailing blank or lower case must not hide the missing terminator. The
  // last text is registered nowhere in this test and still has to give 10713: the missing
  // terminator is reported ahead of the text being unknown.
  for (const std::string& sql : std::vector<std::string>{kMerge, "DECLARE @x INT;" + kMerge, kMerge + " ",
                                                        "merge INTO x USING y ON 1 = 1"}) {
    Outcome o = run(c, sql, {p32(1), p32(2), p32(3)});
    EXPECT_EQ(o.prepare, SQL_ERROR) << sql;
    ASSERT_EQ(o.diags.size(), 1u) << sql;
    EXPECT_EQ(o.diags[0].state, "42000");
    EXPECT_EQ(o.diags[0].native, 10713);
    EXPECT_EQ(o.diags[0].message, "A MERGE statement must be terminated by a semi-colon (;).");
  }
  EXPECT_TRUE(erp.rows("SELECT * FROM Pos.tAuftragMapping").empty());

  // Terminated, it runs; a ";" inside a literal or a MERGE that is not a statement's first word is no
  // concern of the rule (those texts are only unknown).
  ASSERT_TRUE(run(c, kMerge + ";", {p32(7), p32(2), p32(3)}).ok());
  // Three different values show that each marker reached its own column: 7 in kAuftrag, 2 in
  // kPosAuftrag, 3 in kShopSubShop.
  EXPECT_EQ(erp.rows("SELECT kAuftrag, kPosAuftrag, kShopSubShop FROM Pos.tAuftragMapping"),
            (erp::Rows{{"7", "2", "3"}}));
  // at(0) throws when there is no diagnostic, so both texts must fail too, only for another reason
  // than 10713.
  for (const std::string& sql : {std::string("SELECT 'MERGE'"), std::string("SELECT ';'; MERGE;")})
    EXPECT_NE(run(c, sql).diags.at(0).native, 10713) << sql;
}


TEST_F(SqlServerRules, FloatTextLongerThanItsVarcharOverflowsAndTopWithTiesEndsAtAGroup) {
  Connection c(erp.connectionString());
  // Nothing to convert: no overflow.
  EXPECT_TRUE(run(c, erp::compositeListText(20, false), {p32(10), p32(0), p32(0), p32(0)}).ok());

  erp.exec("INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES (1, 501), (2, 502);"
           "INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES"
           " (501, 1, 11, 1), (501, 1, 12, -2.5), (501, 1, 13, 0.125), (502, 2, 14, 1500);");
  // Style 2 writes 22 characters, 23 when negative.
  Outcome old = run(c, erp::compositeListText(20, false), {p32(10), p32(0), p32(0), p32(0)});
  // The failure belongs to execute, not prepare, because it depends on the rows: the same text
  // succeeded above while the tables were empty.
  EXPECT_EQ(old.execute, SQL_ERROR);
  ASSERT_EQ(old.diags.size(), 1u);
  EXPECT_EQ(old.diags[0].state, "22003");
  EXPECT_EQ(old.diags[0].native, 8115);
  EXPECT_EQ(old.diags[0].message, "Arithmetic overflow error converting float to data type varchar.");

  // The three rows of list 501 tie, so a limit that falls inside them is stretched to the end of
  // the group: 1 gives 3 rows. A limit of 3 ends exactly there, 4 adds the single row of list 502,
  // and 9 finds no more than those 4. A limit of 0 stays empty.
  struct Case {
    int limit;
    size_t rows;
  } cases[] = {{0, 0}, {1, 3}, {3, 3}, {4, 4}, {9, 4}};
  for (const Case& k : cases) {
    Outcome o = run(c, erp::compositeListText(30, true), {p32(k.limit), p32(0), p32(0), p32(0)});
    ASSERT_TRUE(o.ok()) << (o.diags.empty() ? "" : o.diags[0].message);
    EXPECT_EQ(o.results.at(0).size(), k.rows) << "limit " << k.limit;
  }
  // Limit 1 returns list 501 alone, so the 1500 of list 502 must be missing. Comparing sets leaves
  // the order inside a tied group open.
  Outcome all = run(c, erp::compositeListText(30, true), {p32(1), p32(0), p32(0), p32(0)});
  std::set<std::string> quantities;
  for (const auto& row : all.results.at(0)) quantities.insert(text(row[2]));
  EXPECT_EQ(quantities, (std::set<std::string>{"1.000000000000000e+000", "-2.500000000000000e+000",
                                               "1.250000000000000e-001"}));
}

// Calls textToDatetime directly, without a database. A T before the time, or eight digits without
// separators, keeps the order year, month, day. Hyphenated text with a blank or without a time is
// read as year, day, month, so 2024-03-05 becomes 3 May.
TEST(SqlServerText, DatetimeFromTextUnderADayFirstDateFormat) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused with the native error
    // Read only when want is null. 242 marks a date form whose value is out of range, 241 a text
    // in no accepted form. The year 1700 gets 242 because datetime begins in 1753.
    int native;
  } cases[] = {
      {"2024-03-13T10:00:00", "2024-03-13 10:00:00.000", 0},
      {"2024-03-05T14:07:09.25", "2024-03-05 14:07:09.250", 0},
      {"2024-03-05 14:07:09", "2024-05-03 14:07:09.000", 0},  // year, day, month
      {"2024-03-05", "2024-05-03 00:00:00.000", 0},
      {"2024-03-13 10:00:00", nullptr, 242},  // month 13
      {"20240313 10:00", "2024-03-13 10:00:00.000", 0},
      {"13.03.2024 10:00:00", "2024-03-13 10:00:00.000", 0},
      {"13/03/24", "2024-03-13 00:00:00.000", 0},
      {"2024-02-30T00:00:00", nullptr, 242},
      {"2024-03-13T25:00:00", nullptr, 242},
      {"1700-01-01T00:00:00", nullptr, 242},
      {"yesterday", nullptr, 241},
      {"2024-03-13X10:00:00", nullptr, 241},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so an error number left by one case cannot satisfy the next.
    erp::DatetimeError error;
    std::optional<std::string> got = erp::textToDatetime(c.text, error);
    if (c.want) {
      EXPECT_EQ(got.value_or("<refused " + std::to_string(error.native) + ">"), c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " -> " << got.value_or("");
      EXPECT_EQ(error.native, c.native) << c.text;
    }
  }
}

// The eight markers are kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, kZahlungsart and
// cExternalTransactionId; the values must be passed in that order.
const char* const kInsertPayment =
    "INSERT INTO dbo.tZahlung (kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, "
    "nAnzahlung, cHinweis, kZahlungsart, nKeinExport, cExternalTransactionId, nZuweisungstyp, "
    "nZahlungstyp, cZuweisungsinfo, nZuweisungswertung) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, '', ?, 0, ?, 0, 0, '', 0)";

TEST_F(SqlServerRules, DatetimeColumnsTakeTextAsSqlServerReadsIt) {
  Connection c(erp.connectionString());
  auto pay = [&](int key, const std::string& date) {
    return run(c, kInsertPayment, {p32(key), pText("Bar"), pText(date), pReal(1), p32(9), p32(1), p32(1), pText("")});
  };
  // Read as day 3 of month 13. Key 1 is also absent from the rows compared below, so the refused
  // insert left nothing behind.
  Outcome refused = pay(1, "2024-03-13 10:00:00");
  EXPECT_EQ(refused.execute, SQL_ERROR);
  ASSERT_EQ(refused.diags.size(), 1u);
  EXPECT_EQ(refused.diags[0].state, "22007");
  EXPECT_EQ(refused.diags[0].native, 242);
  EXPECT_EQ(refused.diags[0].message,
            "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.");
  ASSERT_TRUE(pay(2, "2024-03-05 10:00:00").ok());
  ASSERT_TRUE(pay(3, "2024-03-13T10:00:00").ok());
  // Key 2 was sent with a blank before the time, so its day and month changed places; key 3 was
  // sent with a T and kept them.
  EXPECT_EQ(erp.rows("SELECT kZahlung, dDatum FROM dbo.tZahlung ORDER BY kZahlung"),
            (erp::Rows{{"2", "2024-05-03 10:00:00.000"}, {"3", "2024-03-13 10:00:00.000"}}));

  // A statement that writes unconverted text into a datetime column is a fault of the stand-in.
  erp.addTranslation("RAW DATE", "UPDATE dbo.tZahlung SET dDatum = '2024-03-13'");
  Outcome raw = run(c, "RAW DATE");
  EXPECT_EQ(raw.execute, SQL_ERROR);
  EXPECT_NE(raw.diags.at(0).message.find("dbo.tZahlung.dDatum is datetime"), std::string::npos);
}

TEST(SqlServerText, CollationFoldsCaseBeyondAsciiAndIgnoresTrailingBlanks) {
  struct Case {
    const char *a, *b;
    // Blanks are ignored at the end only: a leading blank or a trailing tab makes two texts
    // differ.
    bool equal;
  } cases[] = {
      {"Bar", "Bar ", true},   {"Bar", "bar", true},    {"Überweisung", "ÜBERWEISUNG", true},
      {"über", "ÜBER  ", true}, {"", "   ", true},       {"é", "É", true},
      {"Ж", "ж", true},        {"Bar", " Bar", false},  {"Übe", "Ube", false},  // accents count
      {"a", "b", false},       {"Bar\t", "Bar", false},
  };
  for (const Case& c : cases) {
    int ab = erp::compareText(c.a, c.b), ba = erp::compareText(c.b, c.a);
    EXPECT_EQ(ab == 0, c.equal) << c.a << " <> " << c.b;
    // For equal texts the left side is false, so this also forbids a positive result in the
    // reverse direction.
    EXPECT_EQ(ab < 0, ba > 0) << c.a << " <> " << c.b;  // one order both ways
  }
}

TEST_F(SqlServerRules, LookupsOfCustomersArticlesAndMethodsUseTheCollation) {
  // The lookup values below differ from these in case, in blanks at either end or in an accent, so
  // a plain byte comparison would find only some of the expected rows.
  erp.exec("INSERT INTO dbo.tKunde (kKunde, cKundenNr, kKundenGruppe) VALUES (10, 'K-ÜBER', 1);"
           "INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (100, 'SKU-Ärmel');"
           "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (1, 'Bar'), (2, 'Überweisung');");
  Connection c(erp.connectionString());
  struct Case {
    const char* sql;
    const char* value;
    const char* key;  // nullptr: no row
  } cases[] = {
      {"SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?", "k-über ", "10"},
      {"SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?", " K-ÜBER", nullptr},
      {"SELECT TOP 1 kArtikel FROM dbo.tArtikel WHERE cArtNr = ?", "SKU-ÄRMEL  ", "100"},
      {"SELECT TOP 1 kArtikel FROM dbo.tArtikel WHERE cArtNr = ?", "SKU-ARMEL", nullptr},  // accents count
      {"SELECT TOP 1 kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?", "Bar ", "1"},
      {"SELECT TOP 1 kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?", "überweisung", "2"},
  };
  for (const Case& k : cases) {
    Outcome o = run(c, k.sql, {pText(k.value)});
    ASSERT_TRUE(o.ok()) << k.value;
    const auto& rows = o.results.at(0);
    if (k.key) {
      ASSERT_EQ(rows.size(), 1u) << k.value;
      EXPECT_EQ(text(rows[0][0]), k.key) << k.value;
    } else {
      EXPECT_TRUE(rows.empty()) << k.value;
    }
  }
}

}  // namespace
