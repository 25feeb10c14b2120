#include "orders/order_defaults.h"
#include "orders/running_numbers.h"

#include "intake_fixture.h"

namespace {

using DefaultsTest = IntakeTest;

const char* const kErpKeys =
    "INSERT INTO dbo.tFirmaHistory (kFirmaHistory) VALUES (2), (5);"
    "INSERT INTO dbo.tVersandArt (kVersandArt) VALUES (8), (3);"
    "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, nStandard) VALUES (1, 0), (6, 1), (4, 1);"
    "INSERT INTO dbo.tPlattform (kPlattform, nPlattform) VALUES (1, 7), (2, 12);";

TEST_F(DefaultsTest, ErpValuesSettingOverridesAndPlatformCheck) {
  struct Case {
    const char* name;
    const char* fixture;
    OrderSettings settings;
    OrderDefaults expected;
  };
  auto with = [](int32_t firma, int32_t plattform, int32_t versand, int32_t gruppe) {
    OrderSettings s;
    s.kFirmaHistory = firma;
    s.kPlattform = plattform;
    s.kVersandArt = versand;
    s.kKundengruppe = gruppe;
    return s;
  };
  const Case cases[] = {
      {"from the ERP", kErpKeys, with(0, 7, 0, 0), {5, 3, 4, 7}},
      {"shipping setting wins", kErpKeys, with(0, 7, 5, 0), {5, 5, 4, 7}},
      {"all three settings win", kErpKeys, with(2, 7, 9, 11), {2, 9, 11, 7}},
      {"negative settings do not count", kErpKeys, with(-1, 7, -4, 0), {5, 3, 4, 7}},
      {"unknown platform gives 1", kErpKeys, with(0, 9, 0, 0), {5, 3, 4, 1}},
      {"known platform kept", kErpKeys, with(0, 12, 0, 0), {5, 3, 4, 12}},
      {"empty ERP keeps settings", "", with(0, 9, 0, 0), {0, 0, 0, 1}},
      {"empty ERP with settings", "", with(3, 7, 4, 0), {3, 4, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erp.exec("DELETE FROM dbo.tFirmaHistory; DELETE FROM dbo.tVersandArt; DELETE FROM dbo.tKundenGruppe;"
             "DELETE FROM dbo.tPlattform;");
    if (*c.fixture) erp.exec(c.fixture);
    orderDefaultsCache.reset();
    orderSettings = c.settings;
    const OrderDefaults* d = loadOrderDefaults(conn());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kFirmaHistory, c.expected.kFirmaHistory);
    EXPECT_EQ(d->kVersandArt, c.expected.kVersandArt);
    EXPECT_EQ(d->kKundengruppe, c.expected.kKundengruppe);
    EXPECT_EQ(d->kPlattform, c.expected.kPlattform);
  }
}

TEST_F(DefaultsTest, FirstResultStaysForTheProcess) {
  erp.exec(kErpKeys);
  const OrderDefaults* first = loadOrderDefaults(conn());
  orderSettings.kVersandArt = 5;
  erp.exec("DELETE FROM dbo.tFirmaHistory;");
  const OrderDefaults* second = loadOrderDefaults(conn());
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->kVersandArt, 3);
  EXPECT_EQ(second->kFirmaHistory, 5);
  EXPECT_EQ(statementsLike("FROM dbo.tFirmaHistory"), 1u);
}

TEST_F(DefaultsTest, FailedQueryFailsTheOrderAndCachesNothing) {
  erp.exec(kErpKeys);
  erp.injectFault({.match = "dbo.tFirmaHistory", .stage = "execute", .times = 1});
  EXPECT_EQ(runtimeErrorOf([&] { loadOrderDefaults(conn()); }), "order defaults query failed");
  EXPECT_EQ(orderDefaultsCache, nullptr);

  const OrderDefaults* d = loadOrderDefaults(conn());
  EXPECT_EQ(d->kFirmaHistory, 5);
  EXPECT_EQ(d->kVersandArt, 3);
}

using CountersTest = IntakeTest;

TEST_F(CountersTest, RunningNumberRaisesTheCounterAndFillsPlaceholders) {
  struct Case {
    int key;
    const char* seed;  // nNummer, cPrefix, cSuffix
    std::tm date;
    const char* number;
    const char* stored;
  };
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
  for (const Case& c : cases)
    EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = " + std::to_string(c.key)),
              c.stored);
}

TEST_F(CountersTest, TableKeyHandsOutTheStoredKey) {
  erp.exec("INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 100), ('tZahlungsart', 7)");
  begin();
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

  erp.injectFault({.match = "dbo.tLaufendeNummern", .stage = "execute", .times = 1});
  erp.injectFault({.match = "dbo.tpk", .stage = "execute", .times = 1});
  EXPECT_EQ(runtimeErrorOf([&] { nextRunningNumber(conn(), 3, date); }), "dbo.tLaufendeNummern has no row 3");
  EXPECT_EQ(runtimeErrorOf([&] { nextTableKey(conn(), "tZahlung"); }), "dbo.tpk has no row for table 'tZahlung'");
  rollback();
}

}  // namespace
