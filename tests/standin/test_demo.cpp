// The demo data set and the statements registered in the driver, checked against the schema.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "odbc_client.h"
#include "store.h"

namespace {

// Loads the driver library directly, without the driver manager, to reach a function that isn't
// part of ODBC. The check returns 0 when it has no complaint; otherwise the text it left in the
// buffer is printed.
TEST(StandInSchema, EveryTranslationCompilesAgainstTheSchema) {
  erp::TestErp erp = erp::createTestErp();
  // RTLD_NOW resolves the symbols at once, so a missing one fails here with a reason from
  // dlerror(), not at some later call.
  void* driver = dlopen(erp::driverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(driver, nullptr) << dlerror();
  using Check = int (*)(const char*, char*, int);
  auto check = reinterpret_cast<Check>(dlsym(driver, "posErpCheckTranslations"));
  ASSERT_NE(check, nullptr);
  std::vector<char> out(1 << 16);
  EXPECT_EQ(check(erp.database.c_str(), out.data(), static_cast<int>(out.size())), 0) << out.data();
  dlclose(driver);
}

TEST(StandInDemo, DemoDataAnswersTheStartUpStatements) {
  erp::TestErp erp = erp::createTestErp();
  std::string demo;
  ASSERT_TRUE(erp::readFile(POS_ERP_DEMO_SQL, demo));
  erp.exec(demo);
  erp.applyEnv();
  erp_test::Connection c(erp.connectionString());
  erp_test::Outcome shop =
      erp_test::run(c, "SELECT TOP 1 kShop, kShopSubshop FROM dbo.tShopSubshop WHERE nGesperrt = 0 ORDER BY kShop");
  ASSERT_TRUE(shop.ok());
  // Integer columns are compared as strings, because run() reads non-binary columns as text.
  EXPECT_EQ(shop.results.at(0), (erp_test::Table{{"1", "1"}}));
  erp_test::Outcome groups = erp_test::run(c, "SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe");
  EXPECT_EQ(groups.results.at(0), (erp_test::Table{{"1"}, {"2"}, {"3"}}));
  // Every active article has a name and a tax rate in Zone-EU.
  EXPECT_EQ(erp.rows("SELECT a.kArtikel FROM dbo.tArtikel a "
                     "LEFT JOIN dbo.tArtikelBeschreibung ab ON ab.kArtikel = a.kArtikel AND ab.kSprache = 1 "
                     "LEFT JOIN dbo.tSteuersatz s ON s.kSteuerklasse = a.kSteuerklasse AND s.kSteuerzone = "
                     "(SELECT kSteuerzone FROM dbo.tSteuerzone WHERE cName = 'Zone-EU') "
                     "WHERE a.cAktiv = 'Y' AND (ab.cName IS NULL OR s.fSteuersatz IS NULL)")
                .size(),
            0u);
  // Without this the check above would also pass on an empty article table.
  EXPECT_GE(erp.rows("SELECT 1 FROM dbo.tArtikel").size(), 30u);
}

}  // namespace
