// GET /v1/customergroup: every customer group changed after the cursor, unpaged.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleCustomerGroup(ErpState& erp, const Request& request, Response& response,
                         RouteContext& context);

// The changed customer groups; "[]" on failure.
nlohmann::json listCustomerGroups(DbPool& pool, int64_t cursor);

// The discount column text as "%f"; empty text, and text that is not a finite decimal number
// ("nan", "inf", "0x10"), give "0.000000".
std::string discountPercentText(const std::string& text);

}  // namespace pos
