// Helpers of the benchmarks that run against the stand-in ERP.
#pragma once

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "erp_fixture.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace bench {

inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The master data an order needs: shop, company, shipping method, customer group, platform,
// number counters (order numbers start with orderPrefix), payment method "Bar", the walk-in
// customer K1 and one active local warehouse. Articles are the caller's.
inline void seedOrderMasterData(const erp::TestErp& erp, const std::string& orderPrefix) {
  erp.exec(
      "INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES (4, 2, 'Kasse', 0);"
      "INSERT INTO dbo.tFirmaHistory (kFirmaHistory, cName) VALUES (1, 'Firma');"
      "INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (5, 'Abholung');"
      "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, nStandard) VALUES (1, 'Endkunden', 1);"
      "INSERT INTO dbo.tPlattform (kPlattform, nPlattform, cName) VALUES (7, 7, 'POS');"
      "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, cName, nNummer, cPrefix, cSuffix) VALUES "
      "(3, 'Auftrag', 0, '" + orderPrefix + "', ''), (6, 'Kunde', 0, 'K', '');"
      "INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 1), ('tZahlungsart', 10);"
      "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (1, 'Bar');"
      "INSERT INTO dbo.tKunde (kKunde, cKundenNr, cName, kKundenGruppe, cKassenKunde) VALUES "
      "(1, 'K1', 'Laufkunde', 1, 'Y');"
      "INSERT INTO dbo.tWarenLager (kWarenLager, cName, nFulfillment, nAktiv) VALUES (1, 'Haupt', 0, 1);");
}

// Starts the server on the ERP and connects the client; on failure the benchmark is skipped.
inline bool startServerAndConnect(benchmark::State& state, const erp::TestErp& erp,
                                  support::ServerProcess& server, support::TlsClient& client) {
  if (!server.start(erp.env())) {
    state.SkipWithError("server did not start");
    return false;
  }
  if (!client.connect(server.port)) {
    state.SkipWithError("cannot connect");
    return false;
  }
  return true;
}

}  // namespace bench
