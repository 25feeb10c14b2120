// GET /v1/category: one page of the category tree below the root.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleCategory(ErpState& erp, const Request& request, Response& response,
                    RouteContext& context);

// The page after the cursor, at most limit categories of the shop (0: of every shop); "[]" when
// the statement fails.
nlohmann::json listCategories(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit);

// The category objects of rows (id, pid, sort, name, imgHash, lastChanged); a pid equal
// to the root becomes "0", and every object carries the one time stamp.
nlohmann::json buildCategoryPage(const DbRows& rows, int64_t root, const std::string& timestamp);

}  // namespace pos
