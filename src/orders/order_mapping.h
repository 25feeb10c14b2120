// The POS-to-ERP order mapping that makes a re-sent sale return the order created the first time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/active_shop.h"
#include "db/pool.h"

namespace pos {

struct MappedOrder {
  int32_t kAuftrag = 0;     // always 1 or more
  std::string orderNumber;  // empty when the ERP order row no longer exists
};

// The ERP order mapped to posOrderId in the shop's active shop-subshop. No statement runs for
// an id below 1 or without an active shop-subshop. Throws std::runtime_error
// "order mapping lookup failed" when the statement fails, so that a lookup that could not run
// is never taken for "not yet created".
std::optional<MappedOrder> findMappedOrder(DbConnection* conn, const ActiveShop& shop,
                                           int32_t posOrderId);

// Records (or repoints) the mapping inside the order's transaction; nothing for an id below 1 or
// without an active shop-subshop. Throws std::runtime_error "order mapping save failed" when
// the MERGE fails, so that no order commits without the mapping that stops its duplicate.
void saveOrderMapping(DbConnection* conn, const ActiveShop& shop, int32_t kAuftrag,
                      int32_t posOrderId);

}  // namespace pos
