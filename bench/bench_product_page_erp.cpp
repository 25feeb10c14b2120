// One product page of 1000 articles and 10 customer groups fetched from the stand-in ERP through
// the real driver manager, with the two costs reported apart: fetch_ms is the product statement
// (the stand-in's SQLite work, unixODBC and our row fetching), page_ms is our code on the fetched
// rows (converting the values, building, serialising and freeing the page). before_page_ms is
// the former page builder on the same rows in the same run.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/active_shop.h"
#include "db/pool.h"
#include "bench_support.h"
#include "product_page_before.h"
#include "sync/product_list.h"

using namespace pos;

namespace {

using bench::msSince;

const int kArticles = 1000;
const int kGroups = 10;

void seed(const erp::TestErp& erp) {
  std::string sql =
      "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU');"
      "INSERT INTO dbo.tSteuersatz (kSteuerzone, kSteuerklasse, fSteuersatz) VALUES (1, 1, 19), (1, 2, 7);"
      "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (1, 0), (12, 1), (15, 1), (27, 1);"
      "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (12, 3), (15, 3), (27, 3);";
  for (int g = 1; g <= kGroups; g++)
    sql += "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (" + std::to_string(g) + ", 'G" +
           std::to_string(g) + "');";
  for (int i = 0; i < kArticles; i++) {
    std::string k = std::to_string(100000 + i);
    sql += "INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto, kSteuerklasse, dErstelldatum, kStueckliste) "
           "VALUES (" + k + ", 'SKU-" + k + "', " + std::to_string(1 + i % 97) + ".49, " +
           std::to_string(1 + i % 2) + ", '2024-03-01 12:00:00', " + (i % 10 == 0 ? "5" : "0") + ");"
           "INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName) VALUES (" + k + ", 1, 'Product " +
           k + " with a longer name');"
           "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (" + k + ", 12), (" + k + ", 15), (" +
           k + ", 27);"
           "INSERT INTO dbo.tBild (kBild, cHash) VALUES (" + k + ", '9f2c4e1a7b3d5f608192a3b4c5d6" + k + "');"
           "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (" + k + ", " + k +
           ", 3, 1);";
  }
  erp.exec(sql);
}

void BM_ProductPageFromErp(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  erp.applyEnv();
  seed(erp);
  DbPool pool;
  if (pool.connect() != 0) {
    state.SkipWithError("no connection to the stand-in ERP");
    return;
  }
  const int32_t shop = 3;
  CustomerGroupIds groupCache;
  std::vector<int64_t> groups = loadCustomerGroupIds(pool, groupCache);

  double fetchMs = 0, pageMs = 0, beforeMs = 0;
  size_t products = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    DbRows rows;
    if (!fetchProductRows(pool, shop, 0, kArticles, rows)) {
      state.SkipWithError("the product statement failed");
      break;
    }
    fetchMs += msSince(start);
    products = rows.size();

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(productPageText(rows, groups).data());
    pageMs += msSince(start);

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pageTextBefore(rows, groups).data());
    beforeMs += msSince(start);
  }
  pool.shutdown();
  state.counters["products"] = static_cast<double>(products);
  state.counters["groups"] = static_cast<double>(groups.size());
  state.counters["fetch_ms"] = benchmark::Counter(fetchMs, benchmark::Counter::kAvgIterations);
  state.counters["page_ms"] = benchmark::Counter(pageMs, benchmark::Counter::kAvgIterations);
  state.counters["before_page_ms"] = benchmark::Counter(beforeMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProductPageFromErp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
