// GET /v1/init: how many records changed after the app's cursors.
#pragma once

#include <cstdint>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleInit(ErpState& erp, const Request& request, Response& response, RouteContext& context);

// Each count is 0 when its statement fails. A shop of 0 switches the shop filter off.
int64_t countCategoryTreeProducts(DbPool& pool, int64_t root, int32_t shop, int64_t cursor);
int64_t countCategoryTreeCategories(DbPool& pool, int64_t root, int32_t shop, int64_t cursor);
int64_t countCustomerGroups(DbPool& pool, int64_t cursor);
int64_t countCompositeProducts(DbPool& pool, int32_t shop, int64_t cursor);

}  // namespace pos
