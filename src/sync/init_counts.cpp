#include "sync/init_counts.h"

#include <string>

#include "http/response.h"
#include "service/log.h"
#include "service/settings.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// The statement's own answer is 1, so handleInit can take a 0 from queryScalar as the default it
// passed in, meaning the probe failed.
const char* const kConnectionCheckSql = "SELECT 1";

// Each count, like its list, reads only row versions below the lowest one of a transaction still
// open (MIN_ACTIVE_ROWVERSION()), so it counts exactly what the list can deliver now.

// The category tree under the root, the root included; the recursion has no limit hint.
const std::string kCategoryTreeCte =
    "WITH CategoryTree AS (  SELECT kKategorie FROM dbo.tKategorie WHERE kKategorie = ?  UNION ALL"
    "  SELECT t.kKategorie FROM dbo.tKategorie t  INNER JOIN CategoryTree ct ON t.kOberKategorie ="
    " ct.kKategorie)";

const std::string kTreeProductCountSql =
    kCategoryTreeCte +
    " SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a"
    " INNER JOIN dbo.tKategorieArtikel ka ON ka.kArtikel = a.kArtikel"
    " WHERE a.cAktiv = 'Y' AND ka.kKategorie IN (SELECT kKategorie FROM CategoryTree)"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks WHERE ks.kKategorie = ka.kKategorie"
    " AND ks.kShop = ?))"
    " AND (CONVERT(BIGINT, a.bRowversion) > ? OR EXISTS (SELECT 1 FROM dbo.tArtikelbildPlattform"
    " abp WHERE abp.kArtikel = a.kArtikel AND abp.kShop = ? AND CONVERT(BIGINT, abp.bRowversion) > ?"
    " AND CONVERT(BIGINT, abp.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())))"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const std::string kTreeCategoryCountSql =
    kCategoryTreeCte +
    " SELECT COUNT(*) AS cnt FROM dbo.tKategorie k WHERE k.kKategorie IN (SELECT kKategorie FROM"
    " CategoryTree)"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks WHERE ks.kKategorie = k.kKategorie"
    " AND ks.kShop = ?))"
    " AND CONVERT(BIGINT, k.bRowversion) > ?"
    " AND CONVERT(BIGINT, k.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kCustomerGroupCountSql =
    "SELECT COUNT(*) AS cnt FROM dbo.tKundenGruppe WHERE CONVERT(BIGINT, bRowversion) > ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kCompositeCountSql =
    "SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a INNER JOIN dbo.tStueckliste s"
    " ON s.kStueckliste = a.kStueckliste WHERE a.kStueckliste <> 0"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
    " AND CONVERT(BIGINT, a.bRowversion) > ?"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kDeletedEntityCountSql =
    "SELECT COUNT(*) AS cnt FROM Pos.vDeletedEntity WHERE CONVERT(BIGINT, vDeletedEntity.bLastChanged)"
    " > ? AND CONVERT(BIGINT, vDeletedEntity.bLastChanged) < CONVERT(BIGINT,"
    " MIN_ACTIVE_ROWVERSION())";

// MAX over no rows is NULL; ISNULL turns that into 0, so a shop without mapped orders still yields
// a number.
const char* const kMaxOrderSql =
    "SELECT ISNULL(MAX(kPosAuftrag), 0) AS cnt FROM Pos.tAuftragMapping WHERE kShopSubShop = ?";

const char* const kAppVersion = "1.10.12.0";

}  // namespace

int64_t countCategoryTreeProducts(DbPool& pool, int64_t root, int32_t shop, int64_t cursor) {
  return pool.queryScalar(
      kTreeProductCountSql,
      {sqlBigInt(root), sqlInt(shop), sqlInt(shop), sqlBigInt(cursor), sqlInt(shop), sqlBigInt(cursor)},
      0);
}

int64_t countCategoryTreeCategories(DbPool& pool, int64_t root, int32_t shop, int64_t cursor) {
  return pool.queryScalar(kTreeCategoryCountSql,
                          {sqlBigInt(root), sqlInt(shop), sqlInt(shop), sqlBigInt(cursor)}, 0);
}

int64_t countCustomerGroups(DbPool& pool, int64_t cursor) {
  return pool.queryScalar(kCustomerGroupCountSql, {sqlBigInt(cursor)}, 0);
}

int64_t countCompositeProducts(DbPool& pool, int32_t shop, int64_t cursor) {
  return pool.queryScalar(kCompositeCountSql, {sqlInt(shop), sqlInt(shop), sqlBigInt(cursor)}, 0);
}

void handleInit(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  int64_t productCursor = queryInt64(request, "lastChangedProduct", 0);
  int64_t categoryCursor = queryInt64(request, "lastChangedCategory", 0);
  int64_t customerGroupCursor = queryInt64(request, "lastChangedCustomerGroup", 0);
  int64_t compositeCursor = queryInt64(request, "lastChangedCompositeProduct", 0);
  int64_t deletedCursor = queryInt64(request, "lastChangedDeletedEntity", 0);
  int root = envInt("ROOT_CATEGORY_ID", 1);
  int32_t shop = erp.shop.kShop;
  int32_t subshop = erp.shop.kShopSubshop;

  int64_t products = 0, categories = 0, customerGroups = 0, composites = 0, deleted = 0,
          maxOrder = 0;
  DbPool& pool = erp.pool;
  // One cheap probe first, so that an unreachable database costs one pool wait, not seven.
  if (pool.queryScalar(kConnectionCheckSql, {}, 0) == 0) {
    logMessage(LogLevel::WARN, "init: DB connection check failed, returning zero counts");
  } else {
    products = countCategoryTreeProducts(pool, root, shop, productCursor);
    categories = countCategoryTreeCategories(pool, root, shop, categoryCursor);
    customerGroups = countCustomerGroups(pool, customerGroupCursor);
    composites = countCompositeProducts(pool, shop, compositeCursor);
    deleted = pool.queryScalar(kDeletedEntityCountSql, {sqlBigInt(deletedCursor)}, 0);
    if (subshop >= 1) maxOrder = pool.queryScalar(kMaxOrderSql, {sqlInt(subshop)}, 0);

    logMessage(LogLevel::INFO,
               "init counts: products=%lld categories=%lld cg=%lld composite=%lld deleted=%lld "
               "max_order=%lld root=%d shop=%d subshop=%d",
               static_cast<long long>(products), static_cast<long long>(categories),
               static_cast<long long>(customerGroups), static_cast<long long>(composites),
               static_cast<long long>(deleted), static_cast<long long>(maxOrder), root, shop,
               subshop);
    if (productCursor == 0 && categoryCursor == 0 && products == 0 && categories == 0 &&
        deleted == 0)
      logMessage(LogLevel::WARN,
                 "init: all counts zero with cursors at 0 \u2014 check DB connectivity and "
                 "shop/category config");
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["category_count"] = std::to_string(categories);
  reply["compositeProduct_count"] = std::to_string(composites);
  reply["configurationGroup_count"] = "0";
  reply["configurationItem_count"] = "0";
  reply["customerGroup_count"] = std::to_string(customerGroups);
  reply["customer_count"] = "0";
  reply["deletedEntity_count"] = std::to_string(deleted);
  reply["max_orderId_count"] = std::to_string(maxOrder);
  reply["product_count"] = std::to_string(products);
  reply["version"] = kAppVersion;
  sendJson(response, 200, reply);
}

}  // namespace pos
