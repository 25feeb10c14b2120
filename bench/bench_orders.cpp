// Orders per second through the real server over TLS against the stand-in ERP: batches of 100
// orders of 5 items each, every order with a payment and delivered through the picklists. The
// figure measures this server and the stand-in (SQLite), not SQL Server.

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "erp_fixture.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

using nlohmann::json;

const int kOrdersPerBatch = 100;
const int kItemsPerOrder = 5;

void seed(const erp::TestErp& erp) {
  erp.exec(
      "INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES (4, 2, 'Kasse', 0);"
      "INSERT INTO dbo.tFirmaHistory (kFirmaHistory, cName) VALUES (1, 'Firma');"
      "INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (5, 'Abholung');"
      "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, nStandard) VALUES (1, 'Endkunden', 1);"
      "INSERT INTO dbo.tPlattform (kPlattform, nPlattform, cName) VALUES (7, 7, 'POS');"
      "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, cName, nNummer, cPrefix, cSuffix) VALUES "
      "(3, 'Auftrag', 0, 'AU-<J>-', ''), (6, 'Kunde', 0, 'K', '');"
      "INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 1), ('tZahlungsart', 10);"
      "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (1, 'Bar');"
      "INSERT INTO dbo.tKunde (kKunde, cKundenNr, cName, kKundenGruppe, cKassenKunde) VALUES "
      "(1, 'K1', 'Laufkunde', 1, 'Y');"
      "INSERT INTO dbo.tWarenLager (kWarenLager, cName, nFulfillment, nAktiv) VALUES (1, 'Haupt', 0, 1);");
  for (int i = 1; i <= kItemsPerOrder; i++) {
    erp.exec("INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (" + std::to_string(i) + ", 'SKU-" +
             std::to_string(i) + "')");
  }
}

std::string batchBody(int& nextId) {
  json orders = json::array();
  for (int o = 0; o < kOrdersPerBatch; o++) {
    json items = json::array();
    for (int i = 1; i <= kItemsPerOrder; i++) {
      items.push_back({{"externalId", std::to_string(i)}, {"sku", "SKU-" + std::to_string(i)},
                       {"quantity", i}, {"priceGross", 2.38 * i}, {"vat", 19}});
    }
    orders.push_back({{"externalId", std::to_string(nextId++)},
                      {"creationDate", "2025-07-09 10:15:00"},
                      {"orderItems", items},
                      {"payments", json::array({{{"paymentMethodName", "Bar"}, {"amount", 35.70}}})}});
  }
  return json{{"orders", orders}}.dump();
}

void BM_OrderBatch(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  seed(erp);
  support::ServerProcess server;
  if (!server.start(erp.env())) {
    state.SkipWithError("server did not start");
    return;
  }
  support::TlsClient client;
  if (!client.connect(server.port)) {
    state.SkipWithError("cannot connect");
    return;
  }
  int nextId = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = batchBody(nextId);
    state.ResumeTiming();
    support::HttpReply reply = client.post("/v1/order", body, 600000);
    if (reply.status != 200 || reply.body.find("ERROR") != std::string::npos) {
      state.SkipWithError(("batch failed: " + reply.body.substr(0, 200)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOrdersPerBatch);
  state.counters["orders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOrdersPerBatch), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OrderBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
