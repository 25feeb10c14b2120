/*
 * Checks how order defaults come together from the ERP's key tables and the order settings, and
 * how long a result lasts. Each test fills the tables, calls load() and compares fields. The cache
 * belongs to the fixture and outlives a call, so a test that wants values computed anew has to
 * empty it first.
 */
#include "orders/order_defaults.h"

#include "intake_fixture.h"

using namespace pos;

namespace {

struct DefaultsTest : IntakeTest {
  std::optional<OrderDefaults> cache;

  const OrderDefaults* load() { return loadOrderDefaults(conn(), settings, cache); }
};

// The expected picks are firm history 5 (the larger key), shipping 3 (the smaller) and customer
// group 4, the smaller of the two with nStandard 1. Group 1 is smaller still but lacks the flag.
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
  // The arguments put the platform second, while the expected values list it last.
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
    // Without the reset, load() would hand every later case the first case's values.
    cache.reset();
    settings = c.settings;
    const OrderDefaults* d = load();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kFirmaHistory, c.expected.kFirmaHistory);
    EXPECT_EQ(d->kVersandArt, c.expected.kVersandArt);
    EXPECT_EQ(d->kKundengruppe, c.expected.kKundengruppe);
    EXPECT_EQ(d->kPlattform, c.expected.kPlattform);
  }
}

TEST_F(DefaultsTest, FirstResultStaysForTheProcess) {
  erp.exec(kErpKeys);
  const OrderDefaults* first = load();
  settings.kVersandArt = 5;
  erp.exec("DELETE FROM dbo.tFirmaHistory;");
  const OrderDefaults* second = load();
  // Equal pointers mean the second call returned the cached object, so neither the changed setting
  // nor the deleted row shows.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->kVersandArt, 3);
  EXPECT_EQ(second->kFirmaHistory, 5);
  EXPECT_EQ(statementsLike("FROM dbo.tFirmaHistory"), 1u);
}

TEST_F(DefaultsTest, FailedQueryFailsTheOrderAndCachesNothing) {
  erp.exec(kErpKeys);
  erp.injectFault({.match = "dbo.tFirmaHistory", .stage = "execute", .times = 1});
  EXPECT_EQ(runtimeErrorOf([&] { load(); }), "order defaults query failed");
  EXPECT_FALSE(cache);

  // The fault fires once, so this retry reaches the tables and succeeds because the failure left
  // the cache empty.
  const OrderDefaults* d = load();
  EXPECT_EQ(d->kFirmaHistory, 5);
  EXPECT_EQ(d->kVersandArt, 3);
}

}  // namespace
