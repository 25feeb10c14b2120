// Statements of the database layer and of start-up.
#include "registry.h"

namespace {

// Initializing this constant performs the registrations at load; its value only gives the lambda
// something to return. SQLite has no TOP, so TOP 1 becomes LIMIT 1 after the same ordering.
const bool registered = [] {
  erp::registerTranslation("SELECT 1", "SELECT 1");
  erp::registerTranslation(
      "SELECT TOP 1 kShop, kShopSubshop FROM dbo.tShopSubshop WHERE nGesperrt = 0 ORDER BY kShop",
      "SELECT kShop, kShopSubshop FROM dbo.tShopSubshop WHERE nGesperrt = 0 ORDER BY kShop LIMIT 1");
  erp::registerTranslation("SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe",
                           "SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe");
  return true;
}();

}  // namespace
