#include "sync/category_list.h"

#include "http/response.h"
#include "service/log.h"
#include "service/numbers.h"
#include "service/settings.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// Descendants of the root in one language, active and in the shop, oldest change first. Only
// changes below the lowest row version of a transaction still open are read, so the cursor never
// passes a change that commits later. A category with several image links gives a row per link, all
// with its row version: WITH TIES ends a page only after the last of them (it may hold more than
// limit rows). Parameters: root, limit, language, root, shop, shop, cursor.
const char* const kCategoryListSql =
    "WITH CategoryTree AS (  SELECT kKategorie FROM dbo.tKategorie WHERE kKategorie = ?  UNION ALL"
    "  SELECT t.kKategorie FROM dbo.tKategorie t  INNER JOIN CategoryTree ct ON t.kOberKategorie ="
    " ct.kKategorie)"
    " SELECT TOP (?) WITH TIES k.kKategorie AS id, k.kOberKategorie AS pid, k.nSort AS sort,"
    " ks.cName AS name, b.cHash AS imgHash, CONVERT(BIGINT, k.bRowversion) AS lastChanged"
    " FROM dbo.tKategorie k"
    " INNER JOIN dbo.tKategorieSprache ks ON ks.kKategorie = k.kKategorie AND ks.kSprache = ?"
    " LEFT JOIN dbo.tKategoriebildPlattform kbp ON kbp.kKategorie = k.kKategorie"
    " LEFT JOIN dbo.tBild b ON b.kBild = kbp.kBild"
    " WHERE k.kKategorie IN (SELECT kKategorie FROM CategoryTree WHERE kKategorie <> ?)"
    " AND k.cAktiv = 'Y'"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks2 WHERE ks2.kKategorie = k.kKategorie"
    " AND ks2.kShop = ?))"
    " AND CONVERT(BIGINT, k.bRowversion) > ?"
    " AND CONVERT(BIGINT, k.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

// Positions in the statement's select list; a column added or moved there must be moved here too.
enum CategoryColumn { kId, kPid, kSort, kName, kImgHash, kLastChanged };

}  // namespace

nlohmann::json buildCategoryPage(const DbRows& rows, int64_t root, const std::string& timestamp) {
  nlohmann::json page = nlohmann::json::array();
  for (const DbRow& row : rows) {
    const std::string& pid = columnText(row, kPid);
    bool pidIsRoot = leadingInt(pid) == root;
    nlohmann::json hash = textOrNull(columnText(row, kImgHash));

    nlohmann::json category = nlohmann::json::object();
    category["_id"] = columnText(row, kId);
    category["created_at"] = timestamp;
    category["discounts"] = nlohmann::json::array();
    category["imghash"] = hash;
    category["imgsrc"] = std::move(hash);
    category["lastChanged"] = columnText(row, kLastChanged);
    category["name"] = columnText(row, kName);
    category["pid"] = pidIsRoot ? std::string("0") : pid;
    category["sort"] = columnText(row, kSort);
    category["updated_at"] = timestamp;
    page.push_back(std::move(category));
  }
  return page;
}

nlohmann::json listCategories(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit) {
  int64_t root = envInt("ROOT_CATEGORY_ID", 1);
  int32_t language = envInt("LANGUAGE_ID", 1);

  // A failed statement leaves no rows (or those fetched before the failure); both are listed.
  DbRows rows;
  pool.query(kCategoryListSql,
             {sqlBigInt(root), sqlInt(limit), sqlInt(language), sqlBigInt(root), sqlInt(shop),
              sqlInt(shop), sqlBigInt(cursor)},
             rows);
  return buildCategoryPage(rows, root, currentTimestamp());
}

void handleCategory(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedCategory", 0);
  int32_t limit = queryInt32(request, "limit", 20);
  sendJson(response, 200, listCategories(erp.pool, erp.shop.kShop, cursor, limit));
}

}  // namespace pos
