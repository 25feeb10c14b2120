// Building and serialising one product page from rows already fetched.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sync/product_list.h"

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

// One page: products x customer groups.
void BM_ProductPage(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = buildProductPage(rows, groups).dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["products/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProductPage)->Args({1000, 10})->Unit(benchmark::kMillisecond);

// The cost grows linearly with the page: products and groups doubled in turn.
void BM_ProductPageScaling(benchmark::State& state) {
  DbRows rows = productRows(static_cast<int>(state.range(0)));
  std::vector<int64_t> groups = groupIds(10);
  for (auto _ : state) benchmark::DoNotOptimize(buildProductPage(rows, groups).dump());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProductPageScaling)->RangeMultiplier(2)->Range(250, 8000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_ProductPageGroupScaling(benchmark::State& state) {
  DbRows rows = productRows(1000);
  std::vector<int64_t> groups = groupIds(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(buildProductPage(rows, groups).dump());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProductPageGroupScaling)->RangeMultiplier(2)->Range(5, 80)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
