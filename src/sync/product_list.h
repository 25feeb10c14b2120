// GET /v1/product: one page of sellable articles with gross prices per customer group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "http/router.h"

namespace pos {

void handleProduct(ErpState& erp, const Request& request, Response& response,
                   RouteContext& context);

// The page after the cursor, at most limit articles of the shop (0: of every shop), as the JSON
// text of the reply, priced for the customer groups (loaded into groups when not yet there);
// "[]" after a WARN when the statement fails.
std::string listProductsText(DbPool& pool, int32_t shop, CustomerGroupIds& groups, int64_t cursor,
                             int32_t limit);

// The rows of the page after the cursor (the product statement); false, after the WARN line,
// when the statement failed.
bool fetchProductRows(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit, DbRows& rows);

// One WARN when TAX_ZONE_NAME names no tax zone of the ERP, so that the prices are net prices; run
// once the database is reached. Nothing when the zone exists or the statement fails.
void warnIfTaxZoneUnknown(DbPool& pool);

// net * (rate / 100 + 1) as "%.2f"; an empty text counts as 0.
std::string grossPriceText(const std::string& netText, const std::string& rateText);

// The rate rounded half away from zero, kept inside the 32-bit range (NaN gives 0).
int32_t roundedTaxRate(double rate);

// "12,15" -> {"12", "15"}; empty text -> no ids.
std::vector<std::string> splitCategoryIds(const std::string& text);

// The JSON array of the product objects of rows in the column order of the product statement,
// each priced once per customer group in the order of groupIds. Invalid UTF-8 is replaced by
// U+FFFD as in every JSON reply.
std::string productPageText(const DbRows& rows, const std::vector<int64_t>& groupIds);

}  // namespace pos
