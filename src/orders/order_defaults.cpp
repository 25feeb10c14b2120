/*
 * Supplies order intake with its settings from the environment and with the ERP keys an order row
 * needs. Settings are read afresh on each call, while the keys are queried once, merged with the
 * settings and kept in the caller's cache. columnToInt turns unusable key text into an exception,
 * so a bad key stops the order.
 */
#include "orders/order_defaults.h"

#include <optional>
#include <stdexcept>

#include "service/settings.h"

namespace pos {

namespace {

// Returns one row even when the tables are empty, with NULL for a key not found. The platform
// number is bound twice, once to test that it exists and once to return it; otherwise the result
// is 1.
const char* const kDefaultsSql =
    "SELECT (SELECT MAX(kFirmaHistory) FROM dbo.tFirmaHistory) AS kFirmaHistory, "
    "(SELECT MIN(kVersandArt) FROM dbo.tVersandArt) AS kVersandArt, "
    "(SELECT TOP 1 kKundenGruppe FROM dbo.tKundenGruppe ORDER BY nStandard DESC, kKundenGruppe) "
    "AS kKundengruppe, "
    "(SELECT CASE WHEN EXISTS (SELECT 1 FROM dbo.tPlattform WHERE nPlattform = ?) THEN ? ELSE 1 "
    "END) AS kPlattform";

}  // namespace

OrderSettings loadOrderSettings() {
  OrderSettings settings;
  settings.kBenutzer = envInt("ZARN_KBENUTZER", 1);
  settings.kFirmaHistory = envInt("ZARN_KFIRMAHISTORY", 0);
  settings.kSprache = envInt("ZARN_KSPRACHE", 1);
  settings.kPlattform = envInt("ZARN_KPLATTFORM", 7);
  settings.kVersandArt = envInt("ZARN_KVERSANDART", 0);
  settings.kKundengruppe = envInt("ZARN_KKUNDENGRUPPE", 0);
  settings.orderNumberSequence = envInt("ZARN_ORDER_NUMBER_SEQUENCE", 3);
  settings.customerNumberSequence = envInt("ZARN_CUSTOMER_NUMBER_SEQUENCE", 6);
  return settings;
}

int32_t columnToInt(const DbColumn& column, const char* what) {
  std::optional<int32_t> value = columnInt32(column);
  if (!value) throw std::runtime_error(std::string(what) + " is not a decimal integer");
  return *value;
}

const OrderDefaults* loadOrderDefaults(DbConnection* conn, const OrderSettings& settings,
                                       std::optional<OrderDefaults>& cache) {
  // Once the cache is filled, the settings passed in no longer affect the result.
  if (cache) return &*cache;

  OrderDefaults defaults{settings.kFirmaHistory, settings.kVersandArt, settings.kKundengruppe,
                         settings.kPlattform};
  DbRows rows;
  if (!conn->pool->execute(conn, kDefaultsSql,
                           {sqlInt(settings.kPlattform), sqlInt(settings.kPlattform)}, rows))
    // Caching the bare settings here would keep zero keys for the rest of the run.
    throw std::runtime_error("order defaults query failed");

  if (!rows.empty()) {
    const DbRow& row = rows.front();
    // Same order as the columns of kDefaultsSql, since values are matched by index; a column with
    // empty text leaves the setting in place.
    int32_t* fields[4] = {&defaults.kFirmaHistory, &defaults.kVersandArt, &defaults.kKundengruppe,
                          &defaults.kPlattform};
    const char* names[4] = {"kFirmaHistory", "kVersandArt", "kKundengruppe", "kPlattform"};
    for (size_t i = 0; i < 4 && i < row.size(); i++)
      if (!row[i].text.empty()) *fields[i] = columnToInt(row[i], names[i]);
  }
  // A setting of 1 or more beats the ERP's value: with 2 from the query, kVersandArt 0 gives 2 and
  // 5 gives 5. kPlattform is absent because the query already took its setting into account.
  if (settings.kFirmaHistory >= 1) defaults.kFirmaHistory = settings.kFirmaHistory;
  if (settings.kVersandArt >= 1) defaults.kVersandArt = settings.kVersandArt;
  if (settings.kKundengruppe >= 1) defaults.kKundengruppe = settings.kKundengruppe;

  cache = defaults;
  return &*cache;
}

}  // namespace pos
