#include "sync/customer_group_list.h"

#include <cmath>

#include "http/response.h"
#include "service/numbers.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// Parameter: cursor. Row versions at or above the lowest one of a transaction still open are left
// for a later reply.
const char* const kCustomerGroupListSql =
    "SELECT kKundenGruppe AS id, cName AS name, nStandard AS standard, fRabatt AS discountPercent,"
    " CONVERT(BIGINT, bRowversion) AS lastChanged FROM dbo.tKundenGruppe"
    " WHERE CONVERT(BIGINT, bRowversion) > ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

// The column text read as a finite decimal number; 0 for an empty text and for one that does
// not start with a decimal number. strtod alone would also take "nan", "inf" and "0x10".
double discountValue(const std::string& text) {
  if (!startsWithDecimal(text.c_str())) return 0;
  double value = leadingDouble(text);
  return std::isfinite(value) ? value : 0;
}

}  // namespace

std::string discountPercentText(const std::string& text) {
  return formatText("%f", discountValue(text));
}

nlohmann::json listCustomerGroups(DbPool& pool, int64_t cursor) {
  DbRows rows;
  pool.query(kCustomerGroupListSql, {sqlBigInt(cursor)}, rows);
  nlohmann::json page = nlohmann::json::array();
  for (const DbRow& row : rows)
    page.push_back({{"customerGroupId", columnText(row, 0)},
                    {"name", columnText(row, 1)},
                    {"standard", columnText(row, 2)},
                    {"discountPercent", discountPercentText(columnText(row, 3))},
                    {"lastChanged", columnText(row, 4)}});
  return page;
}

void handleCustomerGroup(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedCustomerGroup", 0);
  sendJson(response, 200, listCustomerGroups(erp.pool, cursor));
}

}  // namespace pos
