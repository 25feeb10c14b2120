// GET /v1/productcomposite: bill-of-materials rows of composite articles, one page.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleProductComposite(ErpState& erp, const Request& request, Response& response,
                            RouteContext& context);

// One object per component row whose parent article changed after the cursor, of composites in
// the shop (0: in any shop); "[]" on failure.
nlohmann::json listCompositeProducts(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit);

}  // namespace pos
