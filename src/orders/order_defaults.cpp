#include "orders/order_defaults.h"

#include <optional>
#include <stdexcept>

#include "service/settings.h"

OrderSettings orderSettings;
std::unique_ptr<OrderDefaults> orderDefaultsCache;

namespace {

const char* const kDefaultsSql =
    "SELECT (SELECT MAX(kFirmaHistory) FROM dbo.tFirmaHistory) AS kFirmaHistory, "
    "(SELECT MIN(kVersandArt) FROM dbo.tVersandArt) AS kVersandArt, "
    "(SELECT TOP 1 kKundenGruppe FROM dbo.tKundenGruppe ORDER BY nStandard DESC, kKundenGruppe) "
    "AS kKundengruppe, "
    "(SELECT CASE WHEN EXISTS (SELECT 1 FROM dbo.tPlattform WHERE nPlattform = ?) THEN ? ELSE 1 "
    "END) AS kPlattform";

}  // namespace

void loadOrderSettings() {
  orderSettings.kBenutzer = envInt("ZARN_KBENUTZER", 1);
  orderSettings.kFirmaHistory = envInt("ZARN_KFIRMAHISTORY", 0);
  orderSettings.kSprache = envInt("ZARN_KSPRACHE", 1);
  orderSettings.kPlattform = envInt("ZARN_KPLATTFORM", 7);
  orderSettings.kVersandArt = envInt("ZARN_KVERSANDART", 0);
  orderSettings.kKundengruppe = envInt("ZARN_KKUNDENGRUPPE", 0);
  orderSettings.orderNumberSequence = envInt("ZARN_ORDER_NUMBER_SEQUENCE", 3);
  orderSettings.customerNumberSequence = envInt("ZARN_CUSTOMER_NUMBER_SEQUENCE", 6);
}

int32_t columnToInt(const DbColumn& column, const char* what) {
  std::optional<int32_t> value = columnInt32(column);
  if (!value) throw std::runtime_error(std::string(what) + " is not a decimal integer");
  return *value;
}

const OrderDefaults* loadOrderDefaults(DbConnection* conn) {
  if (orderDefaultsCache) return orderDefaultsCache.get();

  OrderDefaults defaults{orderSettings.kFirmaHistory, orderSettings.kVersandArt,
                         orderSettings.kKundengruppe, orderSettings.kPlattform};
  DbRows rows;
  if (!DbPool::instance().execute(conn, kDefaultsSql,
                                  {sqlInt(orderSettings.kPlattform), sqlInt(orderSettings.kPlattform)},
                                  rows))
    // Caching the bare settings here would keep zero keys for the rest of the run.
    throw std::runtime_error("order defaults query failed");

  if (!rows.empty()) {
    const DbRow& row = rows.front();
    int32_t* fields[4] = {&defaults.kFirmaHistory, &defaults.kVersandArt, &defaults.kKundengruppe,
                          &defaults.kPlattform};
    const char* names[4] = {"kFirmaHistory", "kVersandArt", "kKundengruppe", "kPlattform"};
    for (size_t i = 0; i < 4 && i < row.size(); i++)
      if (!row[i].text.empty()) *fields[i] = columnToInt(row[i], names[i]);
  }
  if (orderSettings.kFirmaHistory >= 1) defaults.kFirmaHistory = orderSettings.kFirmaHistory;
  if (orderSettings.kVersandArt >= 1) defaults.kVersandArt = orderSettings.kVersandArt;
  if (orderSettings.kKundengruppe >= 1) defaults.kKundengruppe = orderSettings.kKundengruppe;

  orderDefaultsCache = std::make_unique<OrderDefaults>(defaults);
  return orderDefaultsCache.get();
}
