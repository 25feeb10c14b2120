// One stand-in ERP with master data and one real server process for a group of order tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "erp_fixture.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace order_test {

using nlohmann::json;

// Master data every group starts from. Known articles SKU-TEE (100) and SKU-CUP (101); named
// customer K-1000 (10, group 2) and walk-in customer 11; methods "Bar" (1) and "EC-Karte" (2);
// order numbers AU-42, AU-43, ...; the first active local warehouse is 3.
inline void seedErp(const erp::TestErp& erp, bool activeShop) {
  erp.exec(
      "INSERT INTO dbo.tFirmaHistory (kFirmaHistory, cName) VALUES (1, 'alt'), (2, 'neu');"
      "INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (8, 'Spedition'), (5, 'Abholung');"
      "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, nStandard) VALUES (1, 'Endkunden', 1), "
      "(2, 'Haendler', 0);"
      "INSERT INTO dbo.tPlattform (kPlattform, nPlattform, cName) VALUES (1, 1, 'Wawi'), (7, 7, 'POS');"
      "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, cName, nNummer, cPrefix, cSuffix) VALUES "
      "(3, 'Auftrag', 41, 'AU-', ''), (6, 'Kunde', 100, 'K', '');"
      "INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 500), ('tZahlungsart', 20);"
      "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (1, 'Bar'), (2, 'EC-Karte');"
      "INSERT INTO dbo.tKunde (kKunde, cKundenNr, cName, kKundenGruppe, cKassenKunde) VALUES "
      "(10, 'K-1000', 'Gruber', 2, 'N'), (11, 'K1', 'Laufkunde', 1, 'Y');"
      "INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (100, 'SKU-TEE'), (101, 'SKU-CUP');"
      "INSERT INTO dbo.tWarenLager (kWarenLager, cName, nFulfillment, nAktiv, nAuslieferungsPrio) VALUES "
      "(1, 'Fulfillment', 1, 1, 0), (2, 'Alt', 0, 0, 0), (3, 'Haupt', 0, NULL, 1), (4, 'Neben', 0, 1, 2), "
      "(5, 'Reserve', 0, 1, 1);");
  if (activeShop) {
    erp.exec("INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES (4, 2, 'Kasse', 0);");
  }
}

// Every row of every table of the ERP, by table; what "the ERP as it was" means in these tests.
using Snapshot = std::map<std::string, erp::Rows>;

inline Snapshot snapshot(const erp::TestErp& erp) {
  Snapshot all;
  for (const char* schema : {"main", "dbo", "Verkauf", "Kunde", "Auslieferung", "Pos"}) {
    erp::Rows tables = erp.rows(std::string("SELECT name FROM ") + schema +
                                ".sqlite_master WHERE type = 'table' ORDER BY name");
    for (const auto& t : tables) {
      std::string name = std::string(schema) + "." + *t[0];
      all[name] = erp.rows("SELECT * FROM " + name + " ORDER BY rowid");
    }
  }
  return all;
}

// The first table that differs, for a readable failure.
inline std::string firstDifference(const Snapshot& a, const Snapshot& b) {
  for (const auto& [name, rows] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != rows) return name;
  }
  return a.size() == b.size() ? "" : "(table list)";
}

struct Reply {
  int status = 0;
  std::string body;
  json results;  // parsed body, null when it is not JSON
};

struct OrderServer {
  erp::TestErp erp;
  support::ServerProcess server;

  bool start(bool activeShop, const support::EnvList& extraEnv = {}) {
    erp = erp::createTestErp();
    seedErp(erp, activeShop);
    support::EnvList env = erp.env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return server.start(env);
  }

  Reply postRaw(const std::string& body) {
    support::TlsClient client;
    Reply reply;
    if (!client.connect(server.port)) {
      ADD_FAILURE() << "connect: " << client.error;
      return reply;
    }
    support::HttpReply http = client.post("/v1/order", body, 60000);
    reply.status = http.status;
    reply.body = http.body;
    reply.results = json::parse(http.body, nullptr, false);
    if (reply.results.is_discarded()) reply.results = nullptr;
    return reply;
  }

  Reply post(const json& orders) { return postRaw(json{{"orders", orders}}.dump()); }

  // Posts one order and returns its result object.
  json postOne(const json& order) {
    Reply reply = post(json::array({order}));
    EXPECT_EQ(reply.status, 200);
    if (!reply.results.is_array() || reply.results.size() != 1) {
      ADD_FAILURE() << "unexpected reply: " << reply.body;
      return json::object();
    }
    return reply.results[0];
  }

  // Posts one order that must succeed; the key of its order row, found by externalOrderNumber.
  int postOk(json order, const std::string& tag) {
    order["externalOrderNumber"] = tag;
    json result = postOne(order);
    EXPECT_EQ(result.value("status", ""), "OK") << result.dump();
    std::optional<std::string> key =
        erp.scalar("SELECT kAuftrag FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = '" + tag + "'");
    if (!key) {
      ADD_FAILURE() << "no order row for " << tag;
      return 0;
    }
    return std::stoi(*key);
  }

  std::string cell(const std::string& sqlite) const { return erp.scalar(sqlite).value_or("<NULL>"); }

  // Waits until text has appeared `count` times in the output (the batch summary is written
  // after the reply has gone out).
  bool waitForCount(const std::string& text, int count, int timeoutMs = 10000) {
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
      if (server.countInOutput(text) >= count) return server.countInOutput(text) == count;
      usleep(5000);
    }
    return false;
  }

  // Statements received whose text contains the fragment.
  size_t statementsLike(const std::string& fragment) const {
    auto journal = erp.journal();
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const erp::JournalEntry& e) {
      return e.sql.find(fragment) != std::string::npos;
    }));
  }

  // The arguments of the recorded calls of a procedure, oldest first.
  std::vector<json> callsOf(const std::string& procedure) const {
    std::vector<json> calls;
    for (const auto& row : erp.rows("SELECT cArgs FROM main.standin_call WHERE cProcedure = '" + procedure +
                                    "' ORDER BY kCall")) {
      calls.push_back(json::parse(*row[0]));
    }
    return calls;
  }
};

// Ends a suite's server the way an operator does: SIGTERM must give a clean exit (in a sanitizer
// build, a leak or a fault in the server shows here).
inline void stopSuiteServer(OrderServer*& s) {
  if (s && s->server.running()) {
    EXPECT_EQ(s->server.stop(SIGTERM), 0) << s->server.output();
  }
  delete s;
  s = nullptr;
}

// A test suite that shares one server: each suite names itself as Suite, so it gets a server of
// its own, and may hide activeShop() and environment() to start it differently.
template <typename Suite>
struct SuiteServer : ::testing::Test {
  static inline OrderServer* s = nullptr;
  static bool activeShop() { return true; }
  static support::EnvList environment() { return {}; }
  static void SetUpTestSuite() {
    s = new OrderServer;
    ASSERT_TRUE(s->start(Suite::activeShop(), Suite::environment())) << s->server.output();
  }
  static void TearDownTestSuite() { stopSuiteServer(s); }
  void SetUp() override { ASSERT_TRUE(s && s->server.running()) << (s ? s->server.output() : ""); }
};

// A typical POS sale: the named customer K-1000, two known articles with POS ids, two payments,
// delivery on.
inline json fullOrder(const std::string& externalId) {
  return json::parse(R"({
    "externalId": ")" + externalId + R"(",
    "creationDate": "2024-03-05 14:07:09",
    "customerNumber": "K-1000",
    "billingAddress": {"company": "Gruber KG", "salutation": "Herr", "title": "Dr.", "firstName": "Alois",
                       "lastName": "Gruber", "street": "Hauptstr. 1", "zipCode": "6020", "city": "Innsbruck",
                       "countryIso": "at", "phone": "0512 1", "fax": "0512 2", "email": "a@gruber.at",
                       "mobile": "0664 3", "state": "Tirol", "addressAddition": "2. Stock",
                       "extraAddressLine": "Hintereingang"},
    "shippingAddress": {"lastName": "Gruber", "street": "Lager 5", "city": "Hall", "countryIso": "at"},
    "paymentMethodName": "Bar",
    "currencyIso": "CHF",
    "externalOrderNumber": "BON-17",
    "orderItems": [
      {"externalId": "1", "sku": "SKU-TEE", "name": "Tee", "note": "heiss", "unit": "Tasse",
       "quantity": 2, "priceGross": 5.95, "vat": 19},
      {"externalId": "2", "sku": "SKU-CUP", "quantity": "1,5", "priceGross": "10,70", "vat": "7,0",
       "discountPercent": 10}
    ],
    "payments": [
      {"paymentMethodName": "Bar", "amount": 10},
      {"paymentMethodName": "EC-Karte", "amount": "6,41"}
    ],
    "settings": {"deliver": true}
  })");
}

// The full order with a customer and a payment method ("Gutschein") that it has to create, so
// that every writing step of an order runs.
inline json writingOrder(const std::string& externalId, const std::string& customerNumber = "K-FAIL") {
  json order = fullOrder(externalId);
  order["customerNumber"] = customerNumber;
  order["payments"][1]["paymentMethodName"] = "Gutschein";
  return order;
}

// The result of an order that failed.
inline json errorResult(const std::string& externalId, const std::string& message) {
  return {{"externalOrderId", externalId}, {"message", message}, {"status", "ERROR"}};
}

// A step of an order and the message its failure gives: the fault matches the statement text
// and lets skip matching statements pass first.
struct StepFailure {
  const char* match;
  int skip;
  const char* message;
};

// Fails the order once at each step, with a fault of the stage ("execute", "fetch"): each time
// the order comes back as that step's ERROR, the ERP is as it was and the console says why.
// afterEach(step) adds checks of its own. Without faults the order lands in the end, so every
// step failed where it was meant to.
template <typename AfterEach>
void expectEachStepFails(OrderServer& s, const char* stage, const json& order,
                         const std::vector<StepFailure>& steps, AfterEach afterEach) {
  const std::string id = order["externalId"];
  for (const StepFailure& c : steps) {
    s.erp.clearFaults();
    s.erp.injectFault({c.match, stage, 0, 1, 1, c.skip});
    Snapshot before = snapshot(s.erp);
    s.erp.clearJournal();
    EXPECT_EQ(s.postOne(order), errorResult(id, c.message)) << c.match;
    EXPECT_EQ(firstDifference(before, snapshot(s.erp)), "") << c.match;
    EXPECT_TRUE(s.server.waitForOutput("order externalId=" + id + " failed: " + c.message)) << c.match;
    afterEach(c);
  }
  s.erp.clearFaults();
  EXPECT_EQ(s.postOne(order).value("status", ""), "OK");
}

// The bytes of one POST /v1/order request, for requests that are pipelined or whose reply is
// read later; extraHeaders are whole header lines.
inline std::string orderRequest(const json& orders, const std::string& extraHeaders = "") {
  std::string body = json{{"orders", orders}}.dump();
  return "POST /v1/order HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Full orders whose externalIds are first, first + 1, ... with idTail appended, each with an
// externalOrderNumber of its own.
inline json numberedOrders(int first, int count, const std::string& idTail = "") {
  json orders = json::array();
  for (int i = first; i < first + count; i++) {
    json order = fullOrder(std::to_string(i) + idTail);
    order["externalOrderNumber"] = "N-" + std::to_string(i);
    orders.push_back(std::move(order));
  }
  return orders;
}

// The externalIds of the results of a reply, in order; empty when it is not a result array.
inline std::vector<std::string> resultIds(const json& results, const std::string& status) {
  std::vector<std::string> ids;
  if (!results.is_array()) return ids;
  for (const json& r : results) {
    if (r.value("status", "") == status) ids.push_back(r.value("externalOrderId", ""));
  }
  return ids;
}

// Occurrences of text in a file of the server's working directory.
inline int countInFile(const support::ServerProcess& server, const std::string& file, const std::string& text) {
  std::string content = server.readFile(file);
  int n = 0;
  for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) n++;
  return n;
}

}  // namespace order_test
