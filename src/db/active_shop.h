// The ERP's active shop and the customer-group ids, read from the database once.
#pragma once

#include <cstdint>
#include <vector>

namespace pos {

struct DbPool;

// The shop as loadActiveShop last read it; 0 and 0 until then.
struct ActiveShop {
  int32_t kShop = 0;
  int32_t kShopSubshop = 0;
};

// The customer-group ids once a load has succeeded; until then every load asks the database.
struct CustomerGroupIds {
  std::vector<int64_t> ids;
  bool loaded = false;
};

// Reads the active shop into shop; a failed load leaves shop as it was. True when the shop id
// is above 0.
bool loadActiveShop(DbPool& pool, ActiveShop& shop);
// The cached ids, or, before the first load that succeeds, the ids read now (none after a
// failure).
const std::vector<int64_t>& loadCustomerGroupIds(DbPool& pool, CustomerGroupIds& cache);

}  // namespace pos
