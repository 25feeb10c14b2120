// GET /v1/productcomposite: bill-of-materials rows of composite articles, one page.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "http/router.h"

void handleProductComposite(const Request& request, Response& response, RouteContext& context);

// One object per component row whose parent article changed after the cursor; "[]" on failure.
nlohmann::json listCompositeProducts(int64_t cursor, int32_t limit);
