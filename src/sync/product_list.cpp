#include "sync/product_list.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "db/active_shop.h"
#include "http/response.h"
#include "service/log.h"
#include "service/settings.h"
#include "sync/sync_common.h"

namespace {

// Active articles with a description in the language and a category in the shop, changed
// themselves or through an image of the shop after the cursor, oldest change first.
// Parameters: zone name, shop, limit, language, shop, shop, cursor, cursor.
const char* const kProductListSql =
    "WITH TaxRates AS (SELECT kSteuerklasse, fSteuersatz FROM dbo.tSteuersatz  WHERE kSteuerzone IN"
    " (SELECT kSteuerzone FROM dbo.tSteuerzone WHERE cName = ?)),"
    " ImageRV AS (SELECT kArtikel, MAX(CONVERT(BIGINT, bRowversion)) AS maxImageRV  FROM"
    " dbo.tArtikelbildPlattform WHERE kShop = ? GROUP BY kArtikel)"
    " SELECT TOP (?) a.kArtikel AS id, a.cArtNr AS sku, ab.cName AS name, a.fVKNetto AS netPrice,"
    " tr.fSteuersatz AS taxRate, a.dErstelldatum AS createdAt,"
    " CASE WHEN ir.maxImageRV IS NOT NULL AND ir.maxImageRV > CONVERT(BIGINT, a.bRowversion)"
    " THEN ir.maxImageRV ELSE CONVERT(BIGINT, a.bRowversion) END AS lastChanged,"
    " (SELECT TOP 1 img.cHash FROM dbo.tArtikelbildPlattform abp INNER JOIN dbo.tBild img"
    " ON img.kBild = abp.kBild WHERE abp.kArtikel = a.kArtikel ORDER BY abp.nNr) AS imgHash,"
    " (SELECT STRING_AGG(CAST(ka.kKategorie AS varchar(20)), ',') FROM dbo.tkategorieartikel ka"
    " WHERE ka.kArtikel = a.kArtikel) AS categoryIds,"
    " a.nIstVater AS isParent, a.kVaterArtikel AS parentArticleId,"
    " CASE WHEN a.kStueckliste <> 0 THEN '1' ELSE '0' END AS isCompositeProduct,"
    " (SELECT TOP 1 pv.cVariantName FROM Pos.vProductVariant pv WHERE pv.kProduct = a.kArtikel)"
    " AS variantName"
    " FROM dbo.tArtikel a"
    " INNER JOIN dbo.tArtikelBeschreibung ab ON ab.kArtikel = a.kArtikel AND ab.kSprache = ?"
    " LEFT JOIN TaxRates tr ON tr.kSteuerklasse = a.kSteuerklasse"
    " LEFT JOIN ImageRV ir ON ir.kArtikel = a.kArtikel"
    " WHERE a.cAktiv = 'Y'"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
    " AND (CONVERT(BIGINT, a.bRowversion) > ? OR (ir.maxImageRV IS NOT NULL AND ir.maxImageRV > ?))"
    " ORDER BY lastChanged ASC";

enum ProductColumn {
  kId,
  kSku,
  kName,
  kNetPrice,
  kTaxRate,
  kCreatedAt,
  kLastChanged,
  kImgHash,
  kCategoryIds,
  kIsParent,
  kParentArticleId,
  kIsCompositeProduct,
  kVariantName
};

// The POS fields that every product carries with the same value; copied into each object
// before the row's own values are set.
const nlohmann::json& productTemplate() {
  static const nlohmann::json base = [] {
    nlohmann::json o = nlohmann::json::object();
    for (const char* key : {"barcode", "unit", "options", "manufacturerName", "han", "voucherData"})
      o[key] = nullptr;
    for (const char* key :
         {"sort", "discountable", "deposit", "use_in_out_tax", "use_stock", "q_div", "quantity",
          "single_bookable", "status", "print_kitchen_receipt", "hasBestBeforeDate", "hasLotNumber",
          "hasSerialNumber", "minStock", "productType", "inputPrice", "inputQuantity"})
      o[key] = "0";
    for (const char* key : {"discount", "tax_rate2", "annotation", "tags", "deposit_name",
                            "configurationGroups", "PLU", "short_description", "isbn"})
      o[key] = "";
    o["p_price"] = "0.00";
    o["reservedQuantity"] = "0.00";
    o["d_price"] = "0.0";
    o["updated_at"] = "0001-01-01 00:00:00";
    for (const char* key : {"attributes", "container", "deliveryDetails"})
      o[key] = nlohmann::json::array();
    return o;
  }();
  return base;
}

std::string parentText(const std::string& text) {
  long long parent = 0;
  if (!parseLeadingInt64(text, parent) || parent < 1) return "0";
  return text;
}

}  // namespace

std::string grossPriceText(const std::string& netText, const std::string& rateText) {
  double net = leadingDouble(netText);
  double rate = leadingDouble(rateText);
  double gross = net * (rate / 100 + 1);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", gross);
  return buffer;
}

int32_t roundedTaxRate(double rate) {
  if (std::isnan(rate)) return 0;
  double rounded = std::round(rate);
  if (rounded <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (rounded >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

std::vector<std::string> splitCategoryIds(const std::string& text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    ids.push_back(text.substr(start, comma - start));
  ids.push_back(text.substr(start));
  return ids;
}

nlohmann::json buildProductPage(const DbRows& rows, const std::vector<int64_t>& groupIds) {
  std::vector<std::string> groupTexts;
  groupTexts.reserve(groupIds.size());
  for (int64_t id : groupIds) groupTexts.push_back(std::to_string(id));

  nlohmann::json page = nlohmann::json::array();
  page.get_ref<nlohmann::json::array_t&>().reserve(rows.size());
  for (const DbRow& row : rows) {
    const std::string& rateText = columnText(row, kTaxRate);
    std::string price = grossPriceText(columnText(row, kNetPrice), rateText);

    nlohmann::json prices = nlohmann::json::array();
    for (const std::string& group : groupTexts)
      prices.push_back(
          {{"customerGroupId", group}, {"customerId", "0"}, {"price", price}, {"quantity", "0"}});

    std::vector<std::string> categoryIds = splitCategoryIds(columnText(row, kCategoryIds));
    nlohmann::json categories = nlohmann::json::array();
    for (const std::string& id : categoryIds) categories.push_back({{"categoryId", id}});

    nlohmann::json hash = textOrNull(columnText(row, kImgHash));
    nlohmann::json product = productTemplate();
    product["_id"] = columnText(row, kId);
    product["sku"] = columnText(row, kSku);
    product["name"] = columnText(row, kName);
    product["price"] = std::move(price);
    product["tax_rate"] = std::to_string(roundedTaxRate(leadingDouble(rateText)));
    product["prices"] = std::move(prices);
    product["categories"] = std::move(categories);
    product["categories_id"] = categoryIds.empty() ? std::string("0") : categoryIds.front();
    product["created_at"] = columnText(row, kCreatedAt);
    product["lastChanged"] = columnText(row, kLastChanged);
    product["imghash"] = hash;
    product["imgsrc"] = std::move(hash);
    product["is_parent"] = columnText(row, kIsParent) == "1" ? "1" : "0";
    product["parent"] = parentText(columnText(row, kParentArticleId));
    product["variants"] = columnText(row, kVariantName);
    product["isCompositeProduct"] = columnText(row, kIsCompositeProduct);
    page.push_back(std::move(product));
  }
  return page;
}

nlohmann::json listProducts(int64_t cursor, int32_t limit) {
  std::string zone = envString("TAX_ZONE_NAME", "Zone-EU");
  int32_t language = envInt("LANGUAGE_ID", 1);
  int32_t shop = ActiveShop::kShop;

  DbRows rows;
  bool ok = DbPool::instance().query(
      kProductListSql,
      {sqlText(zone), sqlInt(shop), sqlInt(limit), sqlInt(language), sqlInt(shop), sqlInt(shop),
       sqlBigInt(cursor), sqlBigInt(cursor)},
      rows);
  if (!ok) {
    logMessage(WARN, "product list query failed (cursor=%lld limit=%d shop=%d)",
               static_cast<long long>(cursor), limit, shop);
    return nlohmann::json::array();
  }
  return buildProductPage(rows, loadCustomerGroupIds());
}

void handleProduct(const Request& request, Response& response, RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedProduct", 0);
  int32_t limit = queryInt32(request, "limit", 20);
  sendJson(response, 200, listProducts(cursor, limit));
}
