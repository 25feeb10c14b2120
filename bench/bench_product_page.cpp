// One product page from rows already fetched: our code only, no database. Each iteration
// converts the rows' values (gross price, tax rate, category ids, parent), builds the JSON with
// nlohmann-json, serialises it and frees everything it made, the page text included.
// BM_ProductPageBefore runs the former way (a tree of the whole page, each product a copy of a
// template object) in the same run, for the ratio.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "service/settings.h"
#include "http/response.h"
#include "sync/product_list.h"
#include "sync/sync_common.h"

namespace {

DbColumn text(std::string value) {
  DbColumn column;
  column.kind = 3;
  column.text = std::move(value);
  return column;
}

DbRows productRows(int count) {
  DbRows rows;
  rows.reserve(count);
  for (int i = 0; i < count; i++) {
    std::string id = std::to_string(100000 + i);
    rows.push_back({text(id), text("SKU-" + id), text("Product " + id + " with a longer name"),
                    text(std::to_string(1 + i % 97) + ".4900000000000"), text("19.0000000000000"),
                    text("2024-03-01 12:00:00.000"), text(std::to_string(5000000 + i)),
                    text("9f2c4e1a7b3d5f608192a3b4c5d6e7f8"), text("12,15,27"), text("0"),
                    text("0"), text(i % 10 == 0 ? "1" : "0"), DbColumn{}});
  }
  return rows;
}

std::vector<int64_t> groupIds(int count) {
  std::vector<int64_t> ids;
  for (int i = 1; i <= count; i++) ids.push_back(i);
  return ids;
}

// The former page builder, kept here as the peer of the measurement.
std::string pageTextBefore(const DbRows& rows, const std::vector<int64_t>& groupIds) {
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
    long long parent = 0;
    const std::string& parentText = columnText(row, 10);

    nlohmann::json hash = textOrNull(columnText(row, 7));
    nlohmann::json product = base;
    product["_id"] = columnText(row, 0);
    product["sku"] = columnText(row, 1);
    product["name"] = columnText(row, 2);
    product["price"] = std::move(price);
    product["tax_rate"] = std::to_string(roundedTaxRate(leadingDouble(rateText)));
    product["prices"] = std::move(prices);
    product["categories"] = std::move(categories);
    product["categories_id"] = categoryIds.empty() ? std::string("0") : categoryIds.front();
    product["created_at"] = columnText(row, 5);
    product["lastChanged"] = columnText(row, 6);
    product["imghash"] = hash;
    product["imgsrc"] = std::move(hash);
    product["is_parent"] = columnText(row, 9) == "1" ? "1" : "0";
    product["parent"] = !parseLeadingInt64(parentText, parent) || parent < 1 ? "0" : parentText;
    product["variants"] = columnText(row, 12);
    product["isCompositeProduct"] = columnText(row, 11);
    page.push_back(std::move(product));
  }
  return page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reportPage(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// Products x customer groups; the page text is freed inside the timed loop.
void BM_ProductPage(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(1)));
  if (productPageText(rows, groups) != pageTextBefore(rows, groups)) {
    state.SkipWithError("the page differs from the former page's bytes");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = productPageText(rows, groups);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportPage(state, bytes);
}
BENCHMARK(BM_ProductPage)->Args({1000, 10})->Unit(benchmark::kMillisecond);

void BM_ProductPageBefore(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = pageTextBefore(rows, groups);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportPage(state, bytes);
}
BENCHMARK(BM_ProductPageBefore)->Args({1000, 10})->Unit(benchmark::kMillisecond);

// The page as the handler answers it: the text handed to the reply (head and body put together,
// no connection to write to) and the Response freed.
void BM_ProductPageReply(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    Response response;
    sendJsonText(response, 200, productPageText(rows, groups));
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body.data());
  }
  reportPage(state, bytes);
}
BENCHMARK(BM_ProductPageReply)->Args({1000, 10})->Unit(benchmark::kMillisecond);

// The cost grows linearly with the page: products and groups doubled in turn.
void BM_ProductPageScaling(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(10);
  for (auto _ : state) benchmark::DoNotOptimize(productPageText(rows, groups));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProductPageScaling)->RangeMultiplier(2)->Range(250, 8000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_ProductPageGroupScaling(benchmark::State& state) {
  DbRows rows = productRows(1000);
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(productPageText(rows, groups));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProductPageGroupScaling)->RangeMultiplier(2)->Range(5, 80)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
