/*
 * Tests the two counters that number new records. nextRunningNumber raises its counter and returns
 * the new value as text between an expanded prefix and suffix, while nextTableKey returns the
 * stored value and leaves the following one behind. Both write to the database, so the tests call
 * them inside a transaction.
 */
#include "orders/running_numbers.h"

#include "intake_fixture.h"

using namespace pos;

namespace {

using CountersTest = IntakeTest;

TEST_F(CountersTest, RunningNumberRaisesTheCounterAndFillsPlaceholders) {
  struct Case {
    int key;
    const char* seed;  // nNummer, cPrefix, cSuffix
    std::tm date;
    const char* number;
    const char* stored;
  };
  // For key 4, the stored 0 becomes 1, the NULL prefix adds nothing and '/<J>-<K>' expands to
  // "/2026-02", giving "1/2026-02". A negative counter rises too, from -5 to -4.
  const Case cases[] = {
      {3, "41, 'AU-<M>-', ''", dateTime(2024, 3, 5), "AU-03-42", "42"},
      {4, "0, NULL, '/<J>-<K>'", dateTime(2026, 1, 5), "1/2026-02", "1"},
      {5, "-5, '<T>.<M>.<J>/', NULL", dateTime(2025, 7, 9), "09.07.2025/-4", "-4"},
  };
  for (const Case& c : cases)
    erp.exec("INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer, cPrefix, cSuffix) VALUES (" +
             std::to_string(c.key) + ", " + c.seed + ")");
  begin();
  for (const Case& c : cases) EXPECT_EQ(nextRunningNumber(conn(), c.key, c.date), c.number);
  commit();
  // The table must hold the number just handed out, not the next one.
  for (const Case& c : cases)
    EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = " + std::to_string(c.key)),
              c.stored);
}

TEST_F(CountersTest, TableKeyHandsOutTheStoredKey) {
  erp.exec("INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 100), ('tZahlungsart', 7)");
  begin();
  // The first call gives the stored 100 itself; two calls leave 102. Counters of other tables are
  // not touched.
  EXPECT_EQ(nextTableKey(conn(), "tZahlung"), 100);
  EXPECT_EQ(nextTableKey(conn(), "tZahlung"), 101);
  EXPECT_EQ(nextTableKey(conn(), "tZahlungsart"), 7);
  commit();
  EXPECT_EQ(cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlung'"), "102");
  EXPECT_NE(cell("SELECT dChanged FROM dbo.tpk WHERE cName = 'tZahlung'"), "<NULL>");
}

TEST_F(CountersTest, MissingRowsAndFailedStatementsGiveTheMessages) {
  erp.exec("INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer) VALUES (3, 1);"
           "INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 100);");
  begin();
  const std::tm date = dateTime(2024, 3, 5);
  EXPECT_EQ(runtimeErrorOf([&] { nextRunningNumber(conn(), 99, date); }), "dbo.tLaufendeNummern has no row 99");
  EXPECT_EQ(runtimeErrorOf([&] { nextTableKey(conn(), "tZahlungsart"); }),
            "dbo.tpk has no row for table 'tZahlungsart'");

  // Both rows exist this time, yet a failed statement is reported with the same message as a
  // missing row.
  erp.injectFault({.match = "dbo.tLaufendeNummern", .stage = "execute", .times = 1});
  erp.injectFault({.match = "dbo.tpk", .stage = "execute", .times = 1});
  EXPECT_EQ(runtimeErrorOf([&] { nextRunningNumber(conn(), 3, date); }), "dbo.tLaufendeNummern has no row 3");
  EXPECT_EQ(runtimeErrorOf([&] { nextTableKey(conn(), "tZahlung"); }), "dbo.tpk has no row for table 'tZahlung'");
  rollback();
}

}  // namespace
