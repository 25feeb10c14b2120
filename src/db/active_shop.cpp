// The ERP's active shop and the customer-group ids, read from the database once.

#include "db/active_shop.h"

#include <optional>
#include <string>

#include "db/pool.h"
#include "service/log.h"

namespace pos {

namespace {

const char* const kSelectActiveShop =
    "SELECT TOP 1 kShop, kShopSubshop FROM dbo.tShopSubshop WHERE nGesperrt = 0 ORDER BY kShop";

const char* const kSelectCustomerGroupIds =
    "SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe";

// A shop column: an integer as it is (its low 32 bits), text that reads as a number, 0 for
// anything else.
int32_t shopValue(const DbColumn& column) {
  if (column.kind == ColumnKind::integer) return static_cast<int32_t>(column.intValue);
  return columnInt32(column).value_or(0);
}

}  // namespace

bool loadActiveShop(DbPool& pool, ActiveShop& shop) {
  DbRows rows;
  if (!pool.queryNoParams(kSelectActiveShop, rows) || rows.empty()) {
    logMessage(LogLevel::WARN, "failed to load active shop from dbo.tShopSubshop");
    return false;
  }
  const DbRow& row = rows.front();
  shop.kShop = row.size() > 0 ? shopValue(row[0]) : 0;
  shop.kShopSubshop = row.size() > 1 ? shopValue(row[1]) : 0;
  logMessage(LogLevel::INFO, "Active shop: kShop=%d kShopSubshop=%d", shop.kShop, shop.kShopSubshop);
  return shop.kShop > 0;
}

const std::vector<int64_t>& loadCustomerGroupIds(DbPool& pool, CustomerGroupIds& cache) {
  static const std::vector<int64_t> kNone;
  if (cache.loaded) return cache.ids;

  DbRows rows;
  if (!pool.queryNoParams(kSelectCustomerGroupIds, rows)) {
    logMessage(LogLevel::WARN, "failed to load customer group ids");
    return kNone;
  }
  // One row that does not read as a number fails the whole load; the next call tries again.
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const DbRow& row : rows) {
    std::optional<int64_t> id = row.empty() ? std::nullopt : columnInt(row.front());
    if (!id) {
      logMessage(LogLevel::WARN, "failed to load customer group ids");
      return kNone;
    }
    ids.push_back(*id);
  }
  cache.ids = std::move(ids);
  cache.loaded = true;
  return cache.ids;
}

}  // namespace pos
