#include "sync/composite_list.h"

#include "http/response.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// Parameters: limit, shop, shop, cursor. All components of a composite carry its row version, so
// WITH TIES ends a page only after the last component of its last composite (the page may hold
// more than limit rows). Style 2 writes up to 23 characters. Row versions at or above the lowest
// one of a transaction still open are left for a later page.
const char* const kCompositeListSql =
    "SELECT TOP (?) WITH TIES s.kVaterArtikel AS productId, s.kArtikel AS productIdComponent,"
    " CONVERT(VARCHAR(30), s.fAnzahl, 2) AS quantity, CONVERT(BIGINT, a.bRowversion) AS lastChanged"
    " FROM dbo.tStueckliste s INNER JOIN dbo.tArtikel a ON a.kArtikel = s.kVaterArtikel"
    " WHERE a.kStueckliste <> 0"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
    " AND CONVERT(BIGINT, a.bRowversion) > ?"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

}  // namespace

nlohmann::json listCompositeProducts(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit) {
  DbRows rows;
  pool.query(kCompositeListSql, {sqlInt(limit), sqlInt(shop), sqlInt(shop), sqlBigInt(cursor)}, rows);
  nlohmann::json page = nlohmann::json::array();
  for (const DbRow& row : rows)
    page.push_back({{"productId", columnText(row, 0)},
                    {"productIdComponent", columnText(row, 1)},
                    {"quantity", columnText(row, 2)},
                    {"lastChanged", columnText(row, 3)}});
  return page;
}

void handleProductComposite(ErpState& erp, const Request& request, Response& response,
                            RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedCompositeProduct", 0);
  int32_t limit = queryInt32(request, "limit", 100);
  sendJson(response, 200, listCompositeProducts(erp.pool, erp.shop.kShop, cursor, limit));
}

}  // namespace pos
