// The sync routes through the real server binary over TLS, backed by the stand-in ERP.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "erp_fixture.h"
#include "support/console_capture.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

TEST(SyncServer, CountsAndPagesOverTls) {
  erp::TestErp erp = erp::createTestErp();
  // Subshop 2 belongs to shop 3, and both categories are linked to that shop. The name of category
  // 10 ends in the single byte E9, which is not valid UTF-8 on its own.
  erp.exec(
      "INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES (2, 3, 'POS', 0);"
      "INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, fRabatt) VALUES (1, 'Retail', 5);"
      "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU');"
      "INSERT INTO dbo.tSteuersatz (kSteuerzone, kSteuerklasse, fSteuersatz) VALUES (1, 1, 19);"
      "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (1, 0), (10, 1);"
      "INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES (10, 1, 'Caf' || CAST(X'E9' AS TEXT));"
      "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (1, 3), (10, 3);"
      "INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto) VALUES (5, 'A5', 10), (6, 'A6', 20);"
      "INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName) VALUES (5, 1, 'Tea'), (6, 1, 'Coffee');"
      "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (5, 10), (6, 10);"
      "INSERT INTO Pos.tAuftragMapping (kPosAuftrag, kShopSubShop, kAuftrag) VALUES (31, 2, 1);");

  support::ServerProcess server;
  ASSERT_TRUE(server.start(erp.env())) << server.output();
  // Shop 3 comes from the seeded tShopSubshop row. The expected counts and pages rest on it, so no
  // request goes out before the server reports it.
  ASSERT_TRUE(server.waitForOutput("Active shop ID: 3")) << server.output();
  support::TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;

  support::HttpReply init = client.get("/v1/init");
  ASSERT_EQ(init.status, 200) << init.raw;
  EXPECT_EQ(init.headers["Content-Type"], "application/json; charset=utf-8");
  nlohmann::json counts = nlohmann::json::parse(init.body);
  // Counts arrive as JSON strings, so comparing with the number 2 would fail. The highest order is
  // 31, taken from kPosAuftrag and not from kAuftrag, which is 1.
  EXPECT_EQ(counts["product_count"], "2");
  EXPECT_EQ(counts["category_count"], "2");
  EXPECT_EQ(counts["customerGroup_count"], "1");
  EXPECT_EQ(counts["max_orderId_count"], "31");
  EXPECT_TRUE(server.waitForOutput("init counts: products=2 categories=2 cg=1 composite=0 deleted=0 max_order=31 "
                                   "root=1 shop=3 subshop=2"))
      << server.output();

  support::HttpReply first = client.get("/api/v1/product?limit=1");
  ASSERT_EQ(first.status, 200) << first.raw;
  nlohmann::json page = nlohmann::json::parse(first.body);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].size(), 55u);
  EXPECT_EQ(page[0]["_id"], "5");
  // Net 10 plus the seeded 19 percent tax gives 11.90; the group's discount of 5 is not taken off
  // here.
  EXPECT_EQ(page[0]["price"], "11.90");
  EXPECT_EQ(page[0]["prices"][0]["customerGroupId"], "1");
  // The lastChanged text of product 5 goes back as the cursor, so with limit=1 the next page
  // starts behind it and holds product 6.
  support::HttpReply second =
      client.get("/v1/product?limit=1&lastChangedProduct=" + page[0]["lastChanged"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(second.body)[0]["_id"], "6");

  // A name that is not valid UTF-8 still gives its page, with the byte replaced.
  support::HttpReply categories = client.get("/v1/category");
  ASSERT_EQ(categories.status, 200) << categories.raw;
  EXPECT_EQ(categories.headers["Content-Length"], std::to_string(categories.body.size()));
  // EF BF BD is U+FFFD in UTF-8: one bad byte becomes three, so the length header has to be
  // counted after the replacement.
  EXPECT_EQ(nlohmann::json::parse(categories.body)[0]["name"], "Caf\xEF\xBF\xBD");

  support::HttpReply groups = client.get("/v1/customergroup");
  EXPECT_EQ(nlohmann::json::parse(groups.body)[0]["discountPercent"], "5.000000");
  EXPECT_EQ(client.get("/v1/deletedentity?limit=-5").body, "[]");
  EXPECT_EQ(client.get("/v1/productcomposite").body, "[]");

  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A TAX_ZONE_NAME that names no tax zone of the ERP is said once at start-up; the products are then
// served at their net prices, as before.
TEST(SyncServer, TaxZoneThatTheErpLacksIsReportedOnce) {
  const std::string warning =
      "WARN TAX_ZONE_NAME \"Zone-XX\" matches no tax zone of the ERP (dbo.tSteuerzone): products are served "
      "without tax (tax_rate 0, price = net price)";
  struct Case {
    const char* zone;  // nullptr: the default, Zone-EU
    int warnings;
    const char* price;
    const char* taxRate;
  };
  for (const Case& c : {Case{nullptr, 0, "11.90", "19"}, Case{"Zone-XX", 1, "10.00", "0"}}) {
    SCOPED_TRACE(c.zone ? c.zone : "default");
    erp::TestErp erp = erp::createTestErp();
    erp.exec(
        "INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES (2, 3, 'POS', 0);"
        "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU');"
        "INSERT INTO dbo.tSteuersatz (kSteuerzone, kSteuerklasse, fSteuersatz) VALUES (1, 1, 19);"
        "INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto) VALUES (5, 'A5', 10);"
        "INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName) VALUES (5, 1, 'Tea');"
        "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (10, 3);"
        "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (5, 10);");
    support::EnvList env = erp.env();
    if (c.zone) env.emplace_back("TAX_ZONE_NAME", c.zone);
    support::ServerProcess server;
    ASSERT_TRUE(server.start(env)) << server.output();  // the database is reached before it listens
    support::TlsClient client;
    ASSERT_TRUE(client.connect(server.port)) << client.error;
    for (int request = 0; request < 2; request++) {
      nlohmann::json page = nlohmann::json::parse(client.get("/v1/product").body);
      ASSERT_EQ(page.size(), 1u);
      EXPECT_EQ(page[0]["price"], c.price);
      EXPECT_EQ(page[0]["tax_rate"], c.taxRate);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    int warnings = 0;
    for (const std::string& line : plainConsoleLines(server.stderrText()))
      if (line.find("matches no tax zone") != std::string::npos) {
        EXPECT_EQ(line, warning);
        warnings++;
      }
    EXPECT_EQ(warnings, c.warnings) << server.output();
  }
}

// Replies are sent together at the end of a loop turn; a request that goes to the database
// first sends those made before it, so they do not wait for a slow ERP.
TEST(SyncServer, EarlierRepliesDoNotWaitForASlowStatement) {
  erp::TestErp erp = erp::createTestErp();
  support::ServerProcess server;
  ASSERT_TRUE(server.start(erp.env())) << server.output();
  ASSERT_TRUE(server.waitForOutput("MSSQL connected")) << server.output();
  const std::string gate = server.dir + "/gate";
  // Set once the server has connected: the category statement waits until a file exists at the
  // gate path.
  erp.injectFault({.match = "dbo.tKategorie", .stage = "wait", .message = gate});

  support::TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  // Both requests in one record: the server takes them up in the same turn.
  ASSERT_TRUE(client.send("GET /v1/client?authCode=1 HTTP/1.1\r\n\r\nGET /v1/category HTTP/1.1\r\n\r\n"));
  // The gate is still closed here, so a complete reply proves that it left while the category
  // statement was waiting. A failed EXPECT lets the test go on and open the gate.
  support::HttpReply first = client.readReply(5000);
  EXPECT_TRUE(first.complete) << "the pairing reply waited for the category statement";
  EXPECT_EQ(first.status, 200);

  // An empty file is enough to release the statement. No categories were seeded, hence the empty
  // list that follows.
  FILE* open = fopen(gate.c_str(), "w");
  ASSERT_NE(open, nullptr);
  fclose(open);
  support::HttpReply second = client.readReply();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(second.body, "[]");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
