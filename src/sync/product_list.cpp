#include "sync/product_list.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "http/response.h"
#include "service/log.h"
#include "service/numbers.h"
#include "service/settings.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// Active articles with a description in the language and a category in the shop, changed
// themselves or through an image of the shop after the cursor, oldest change first. Only row
// versions below the lowest one of a transaction still open are read (an image written by one is
// left out of ImageRV until it commits), so the cursor never passes a change that commits later.
// A tax class with several rates in the zone gives a row per rate, all with one lastChanged:
// WITH TIES ends a page only after the last of them (it may hold more than limit rows).
// Parameters: zone name, shop, limit, language, shop, shop, cursor, cursor.
const char* const kProductListSql =
    "WITH TaxRates AS (SELECT kSteuerklasse, fSteuersatz FROM dbo.tSteuersatz  WHERE kSteuerzone IN"
    " (SELECT kSteuerzone FROM dbo.tSteuerzone WHERE cName = ?)),"
    " ImageRV AS (SELECT kArtikel, MAX(CONVERT(BIGINT, bRowversion)) AS maxImageRV  FROM"
    " dbo.tArtikelbildPlattform WHERE kShop = ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " GROUP BY kArtikel)"
    " SELECT TOP (?) WITH TIES a.kArtikel AS id, a.cArtNr AS sku, ab.cName AS name,"
    " a.fVKNetto AS netPrice, tr.fSteuersatz AS taxRate, a.dErstelldatum AS createdAt,"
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
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

// The ERP's tax zones of a name. Parameter: zone name.
const char* const kTaxZoneCountSql = "SELECT COUNT(*) AS cnt FROM dbo.tSteuerzone WHERE cName = ?";

// Positions in the SELECT list of kProductListSql. Both must change together: a column added to
// only one of them shifts the fields that follow it.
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

// The POS fields that every product carries with the same value, and the row's own keys with
// empty values, so that each row only overwrites values in place.
nlohmann::json productTemplate() {
  nlohmann::json o = nlohmann::json::object();
  for (const char* key : {"barcode", "unit", "options", "manufacturerName", "han", "voucherData"})
    o[key] = nullptr;
  // Numbers and flags travel as JSON strings here, so a new entry needs quotes too.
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
  // These must be arrays from the start: ProductObject takes array references to prices and
  // categories, and get_ref throws on another type.
  for (const char* key : {"attributes", "container", "deliveryDetails", "prices", "categories"})
    o[key] = nlohmann::json::array();
  // The row's text slots have to start as strings, because ProductObject binds a std::string
  // reference to each; a null here would make its construction throw.
  for (const char* key : {"_id", "sku", "name", "price", "tax_rate", "categories_id", "created_at",
                          "lastChanged", "is_parent", "parent", "variants", "isCompositeProduct"})
    o[key] = "";
  o["imghash"] = nullptr;
  o["imgsrc"] = nullptr;
  return o;
}

// One product object that every row of a page overwrites before it is serialised. The slots
// point into the object's members, which keep their addresses while the keys stay the same.
struct ProductObject {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below point into it.
  nlohmann::json object = productTemplate();
  // A key absent from the template would be inserted as null by operator[], and get_ref would then
  // throw, so a new text slot needs its template entry first.
  std::string& text(const char* key) { return object[key].get_ref<std::string&>(); }

  std::string& id = text("_id");
  std::string& sku = text("sku");
  std::string& name = text("name");
  std::string& price = text("price");
  std::string& taxRate = text("tax_rate");
  std::string& firstCategory = text("categories_id");
  std::string& createdAt = text("created_at");
  std::string& lastChanged = text("lastChanged");
  std::string& isParent = text("is_parent");
  std::string& parent = text("parent");
  std::string& variants = text("variants");
  std::string& isComposite = text("isCompositeProduct");
  // The two image slots are bound as JSON values, not strings, because they switch between null
  // and text from row to row.
  nlohmann::json& imghash = object["imghash"];
  nlohmann::json& imgsrc = object["imgsrc"];
  nlohmann::json::array_t& categories = object["categories"].get_ref<nlohmann::json::array_t&>();
  // Valid only while prices keeps its length; adding or removing an entry later could leave these
  // pointers dangling.
  std::vector<std::string*> groupPrices;  // the price of each object in prices

  // One price object per customer group, in list order; only their prices change per row.
  explicit ProductObject(const std::vector<int64_t>& groupIds) {
    nlohmann::json::array_t& prices = object["prices"].get_ref<nlohmann::json::array_t&>();
    prices.reserve(groupIds.size());
    for (int64_t group : groupIds)
      prices.push_back({{"customerGroupId", std::to_string(group)}, {"customerId", "0"},
                        {"price", ""}, {"quantity", "0"}});
    // Addresses are collected in a second pass, after the last push_back, so no reallocation can
    // move the entries they point to.
    for (nlohmann::json& entry : prices)
      groupPrices.push_back(&entry["price"].get_ref<std::string&>());
  }
  // A copy's references would still point into the source's object, so copying is ruled out.
  ProductObject(const ProductObject&) = delete;
  ProductObject& operator=(const ProductObject&) = delete;
};

// A string value, or null for empty text; the string is reused when the slot holds one.
void setTextOrNull(nlohmann::json& slot, const std::string& text) {
  if (text.empty()) slot = nullptr;
  else if (slot.is_string()) slot.get_ref<std::string&>() = text;
  else slot = text;
}

// One {"categoryId": id} object per id, reusing the objects of the previous row.
void setCategories(nlohmann::json::array_t& categories, std::string& first,
                   const std::vector<std::string>& ids) {
  // After a row with three categories, a row with one drops two objects and overwrites the one
  // left; the opposite order appends two.
  if (categories.size() > ids.size()) categories.resize(ids.size());
  while (categories.size() < ids.size()) categories.push_back({{"categoryId", ""}});
  for (size_t i = 0; i < ids.size(); i++)
    categories[i]["categoryId"].get_ref<std::string&>() = ids[i];
  // An article without categories reports "0" as its first category, while the array stays empty.
  first = ids.empty() ? "0" : ids.front();
}

std::string parentText(const std::string& text) {
  return leadingInt(text, 1) ? text : "0";
}

}  // namespace

// Net "10.00" at rate "19" gives 10 * 1.19, so "11.90". An empty rate counts as 0 and leaves the
// net price.
std::string grossPriceText(const std::string& netText, const std::string& rateText) {
  double net = leadingDouble(netText);
  double rate = leadingDouble(rateText);
  double gross = net * (rate / 100 + 1);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", gross);
  return buffer;
}

int32_t roundedTaxRate(double rate) {
  // NaN compares false with both limits below, so without this check it would reach the cast.
  if (std::isnan(rate)) return 0;
  double rounded = std::round(rate);
  // Limits are applied before the cast because converting a double outside the int32_t range is
  // undefined behaviour.
  if (rounded <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (rounded >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

std::vector<std::string> splitCategoryIds(const std::string& text) {
  std::vector<std::string> ids;
  // Without this return, the final push_back would yield one empty id, and the first category
  // would become "" instead of "0".
  if (text.empty()) return ids;
  size_t start = 0;
  // For "12,15" the loop stores "12" and moves start to 3; the text after the last comma, "15", is
  // added below.
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    ids.push_back(text.substr(start, comma - start));
  ids.push_back(text.substr(start));
  return ids;
}

std::string productPageText(const DbRows& rows, const std::vector<int64_t>& groupIds) {
  ProductObject product(groupIds);
  std::string page = "[";
  for (const DbRow& row : rows) {
    const std::string& rateText = columnText(row, kTaxRate);
    product.price = grossPriceText(columnText(row, kNetPrice), rateText);
    // The groups share one gross price; no group-specific price is read.
    for (std::string* groupPrice : product.groupPrices) *groupPrice = product.price;
    // The price above uses the unrounded rate: at 5.5 a net 100 becomes "105.50", while tax_rate
    // reads "6".
    product.taxRate = std::to_string(roundedTaxRate(leadingDouble(rateText)));
    setCategories(product.categories, product.firstCategory,
                  splitCategoryIds(columnText(row, kCategoryIds)));
    product.id = columnText(row, kId);
    product.sku = columnText(row, kSku);
    product.name = columnText(row, kName);
    product.createdAt = columnText(row, kCreatedAt);
    product.lastChanged = columnText(row, kLastChanged);
    setTextOrNull(product.imghash, columnText(row, kImgHash));
    setTextOrNull(product.imgsrc, columnText(row, kImgHash));
    // Anything but exactly "1", including an empty column, becomes "0".
    product.isParent.assign(1, columnText(row, kIsParent) == "1" ? '1' : '0');
    product.parent = parentText(columnText(row, kParentArticleId));
    product.variants = columnText(row, kVariantName);
    product.isComposite = columnText(row, kIsCompositeProduct);

    // Each object is serialised as the whole array would serialise it; commas go between them.
    // The first one tells how much room the page will need.
    bool first = page.size() == 1;
    if (!first) page += ',';
    appendJsonText(page, product.object);
    // Object length plus a quarter for longer rows, times the row count, plus two brackets: 800
    // bytes and 10 rows reserve 10002. Larger pages still grow normally.
    if (first) page.reserve(2 + rows.size() * ((page.size() - 1) + (page.size() - 1) / 4));
  }
  page += ']';
  return page;
}

bool fetchProductRows(DbPool& pool, int32_t shop, int64_t cursor, int32_t limit, DbRows& rows) {
  std::string zone = envString("TAX_ZONE_NAME", "Zone-EU");
  int32_t language = envInt("LANGUAGE_ID", 1);

  bool ok = pool.query(
      kProductListSql,
      {sqlText(zone), sqlInt(shop), sqlInt(limit), sqlInt(language), sqlInt(shop), sqlInt(shop),
       sqlBigInt(cursor), sqlBigInt(cursor)},
      rows);
  if (!ok) {
    logMessage(LogLevel::WARN, "product list query failed (cursor=%lld limit=%d shop=%d)",
               static_cast<long long>(cursor), limit, shop);
  }
  return ok;
}

void warnIfTaxZoneUnknown(DbPool& pool) {
  std::string zone = envString("TAX_ZONE_NAME", "Zone-EU");
  // -1 when the statement fails: the pool has said so, and nothing is known of the zone.
  if (pool.queryScalar(kTaxZoneCountSql, {sqlText(zone)}, -1) != 0) return;
  logMessage(LogLevel::WARN,
             "TAX_ZONE_NAME \"%s\" matches no tax zone of the ERP (dbo.tSteuerzone): products are "
             "served without tax (tax_rate 0, price = net price)",
             zone.c_str());
}

std::string listProductsText(DbPool& pool, int32_t shop, CustomerGroupIds& groups, int64_t cursor,
                             int32_t limit) {
  DbRows rows;
  if (!fetchProductRows(pool, shop, cursor, limit, rows)) return "[]";
  return productPageText(rows, loadCustomerGroupIds(pool, groups));
}

void handleProduct(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedProduct", 0);
  int32_t limit = queryInt32(request, "limit", 20);
  sendJsonText(response, 200,
               listProductsText(erp.pool, erp.shop.kShop, erp.customerGroups, cursor, limit));
}

}  // namespace pos
