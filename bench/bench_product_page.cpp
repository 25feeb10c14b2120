// One product page from rows already fetched: our code only, no database. Each iteration
// converts the rows' values (gross price, tax rate, category ids, parent), builds the JSON with
// nlohmann-json, serialises it and frees everything it made, the page text included.
// BM_ProductPageBefore runs the former way (a tree of the whole page, each product a copy of a
// template object) in the same run, for the ratio.

#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "product_page_before.h"
#include "sync/product_list.h"

using namespace pos;

namespace {

DbColumn text(std::string value) {
  DbColumn column;
  column.kind = ColumnKind::text;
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

void reportPage(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

using PageText = std::string (*)(const DbRows&, const std::vector<int64_t>&);

// Products x customer groups; the page text is freed inside the timed loop.
void timePage(benchmark::State& state, const DbRows& rows, const std::vector<int64_t>& groups, PageText page) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = page(rows, groups);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportPage(state, bytes);
}

void BM_ProductPage(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(1)));
  if (productPageText(rows, groups) != pageTextBefore(rows, groups)) {
    state.SkipWithError("the page differs from the former page's bytes");
    return;
  }
  timePage(state, rows, groups, productPageText);
}
BENCHMARK(BM_ProductPage)->Args({1000, 10})->Unit(benchmark::kMillisecond);

void BM_ProductPageBefore(benchmark::State& state) {
  timePage(state, productRows(static_cast<int>(state.range(0))), groupIds(static_cast<int>(state.range(1))),
           pageTextBefore);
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
BENCHMARK(BM_ProductPageScaling)
    ->RangeMultiplier(2)->Range(250, 8000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_ProductPageGroupScaling(benchmark::State& state) {
  DbRows rows = productRows(1000);
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(productPageText(rows, groups));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProductPageGroupScaling)
    ->RangeMultiplier(2)->Range(5, 80)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
