// GET /v1/deletedentity: records the ERP reports as deleted, one page.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "http/router.h"

void handleDeletedEntity(const Request& request, Response& response, RouteContext& context);

// The deleted-entity records after the cursor, at most limit; "[]" on failure.
nlohmann::json listDeletedEntities(int64_t cursor, int32_t limit);
