// GET /v1/deletedentity: records the ERP reports as deleted, one page.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleDeletedEntity(ErpState& erp, const Request& request, Response& response,
                         RouteContext& context);

// The deleted-entity records after the cursor, at most limit; "[]" on failure.
nlohmann::json listDeletedEntities(DbPool& pool, int64_t cursor, int32_t limit);

}  // namespace pos
