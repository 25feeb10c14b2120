// The former product page builder, the peer of the page benchmarks: a tree of the whole page in
// which every product starts as a copy of a template object of the fixed POS fields.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "service/numbers.h"
#include "sync/product_list.h"
#include "sync/sync_common.h"

namespace pos {

// Columns are read by position, 0 to 12, so a changed select order would silently put values under
// the wrong keys. The customer groups do not change the price: each group's entry repeats the
// row's one gross price. No rows give the text of an empty array.
inline std::string pageTextBefore(const DbRows& rows, const std::vector<int64_t>& groupIds) {
  // Built on the first call and only copied afterwards; being const, it cannot pick up one
  // product's values and carry them into the next.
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
    for (const char* key : {"attributes", "container", "deliveryDetails"}) o[key] = nlohmann::json::array();
    return o;
  }();
  std::vector<std::string> groupTexts;
  // Converted once before the row loop: 1000 rows with 10 groups need 10 conversions, not 10000.
  for (int64_t id : groupIds) groupTexts.push_back(std::to_string(id));

  nlohmann::json page = nlohmann::json::array();
  page.get_ref<nlohmann::json::array_t&>().reserve(rows.size());
  for (const DbRow& row : rows) {
    const std::string& rateText = columnText(row, 4);
    std::string price = grossPriceText(columnText(row, 3), rateText);
    nlohmann::json prices = nlohmann::json::array();
    for (const std::string& group : groupTexts)
      prices.push_back({{"customerGroupId", group}, {"customerId", "0"}, {"price", price}, {"quantity", "0"}});
    std::vector<std::string> categoryIds = splitCategoryIds(columnText(row, 8));
    nlohmann::json categories = nlohmann::json::array();
    for (const std::string& id : categoryIds) categories.push_back({{"categoryId", id}});
    const std::string& parentText = columnText(row, 10);

    nlohmann::json hash = textOrNull(columnText(row, 7));
    nlohmann::json product = base;
    product["_id"] = columnText(row, 0);
    product["sku"] = columnText(row, 1);
    product["name"] = columnText(row, 2);
    // The move gives up the text, so it must come after the loop that copies price into the group
    // entries.
    product["price"] = std::move(price);
    product["tax_rate"] = std::to_string(roundedTaxRate(leadingDouble(rateText)));
    product["prices"] = std::move(prices);
    product["categories"] = std::move(categories);
    // Category ids 12, 15 and 27 give "12"; a product without categories gets "0".
    product["categories_id"] = categoryIds.empty() ? std::string("0") : categoryIds.front();
    product["created_at"] = columnText(row, 5);
    product["lastChanged"] = columnText(row, 6);
    product["imghash"] = hash;
    // The second use may move hash; moving it at imghash would leave null here.
    product["imgsrc"] = std::move(hash);
    product["is_parent"] = columnText(row, 9) == "1" ? "1" : "0";
    product["parent"] = leadingInt(parentText, 1) ? parentText : std::string("0");
    product["variants"] = columnText(row, 12);
    product["isCompositeProduct"] = columnText(row, 11);
    page.push_back(std::move(product));
  }
  // With the replace handler, invalid UTF-8 in a name becomes a replacement character; the default
  // handler would throw and lose the whole page.
  return page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pos
