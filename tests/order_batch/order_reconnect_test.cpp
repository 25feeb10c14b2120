// A database connection that breaks, or a database that is not there at start-up, comes back
// without a restart of the server: the next request after the fault is served.

#include "order_server.h"

namespace {

using namespace order_test;

const char* const kNoWait = "MSSQL_RECONNECT_SECONDS";

json customerGroups(OrderServer& s) {
  support::TlsClient client;
  if (!client.connect(s.server.port)) {
    ADD_FAILURE() << "connect: " << client.error;
    return nullptr;
  }
  support::HttpReply reply = client.get("/v1/customergroup", 30000);
  EXPECT_EQ(reply.status, 200) << reply.raw;
  return json::parse(reply.body, nullptr, false);
}

struct ReconnectAfterLostLink : SuiteServer<ReconnectAfterLostLink> {
  static support::EnvList environment() { return {{kNoWait, "0"}}; }
  void TearDown() override { s->erp.clearFaults(); }
};

TEST_F(ReconnectAfterLostLink, NextSyncRequestIsServed) {
  ASSERT_EQ(customerGroups(*s).size(), 2u);
  pid_t pid = s->server.pid;
  int losses = s->server.countInOutput("ODBC pool: connection 0 to");
  int recoveries = s->server.countInOutput("ODBC pool: 1 connections to");
  s->erp.injectFault({"FROM dbo.tKundenGruppe WHERE", "lost", 0, 1, 1});

  EXPECT_EQ(customerGroups(*s), json::array());
  EXPECT_EQ(customerGroups(*s).size(), 2u);
  EXPECT_EQ(customerGroups(*s).size(), 2u);
  EXPECT_EQ(s->server.pid, pid);
  EXPECT_TRUE(s->server.running());
  EXPECT_EQ(s->server.countInOutput("ODBC pool: connection 0 to"), losses + 1) << s->server.output();
  EXPECT_EQ(s->server.countInOutput("ODBC pool: 1 connections to"), recoveries + 1) << s->server.output();
}

// The order that meets the broken link fails and is rolled back; nothing of it is repeated on
// the new connection. The app's retry then books it once.
TEST_F(ReconnectAfterLostLink, OrderOnTheLostLinkFailsAndItsRetryLands) {
  json sale = fullOrder("8201");
  sale["externalOrderNumber"] = "LOST-8201";
  s->erp.injectFault({"INSERT INTO Verkauf.tAuftragAdresse", "lost", 0, 1, 1});
  Snapshot before = snapshot(s->erp);
  s->erp.clearJournal();
  json result = s->postOne(sale);
  EXPECT_EQ(result, json({{"externalOrderId", "8201"}, {"message", "shipping address insert failed"},
                          {"status", "ERROR"}}));
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_EQ(s->statementsLike("INSERT INTO Verkauf.tAuftrag ("), 1u);

  json retry = s->postOne(sale);
  EXPECT_EQ(retry.value("status", ""), "OK") << retry.dump();
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'LOST-8201'"), "1");
  EXPECT_EQ(s->postOne(sale), retry);  // the mapping of the retry is there
}

// A server that started while the database could not be reached: it serves the handshake, and
// once the database answers it loads what start-up would have loaded and serves data and orders.
TEST(LateDatabase, ServerStartedWithoutTheDatabaseServesItOnceReachable) {
  OrderServer s;
  s.erp = erp::createTestErp();
  seedErp(s.erp, true);
  s.erp.injectFault({"", "connect", 0, 1, -1, 0, "08001", "TCP Provider: Timeout error [258]"});
  support::EnvList env = s.erp.env();
  env.emplace_back(kNoWait, "0");
  ASSERT_TRUE(s.server.start(env)) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connection skipped"), 1) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connected"), 0);

  // Still unreachable: no data, and a failed reconnect is not logged again.
  EXPECT_EQ(customerGroups(s), json::array());
  EXPECT_EQ(s.server.countInOutput("ODBC connect[0]: 08001"), 1) << s.server.output();

  s.erp.clearFaults();
  EXPECT_EQ(customerGroups(s).size(), 2u);
  EXPECT_EQ(s.server.countInOutput("ODBC pool: 1 connections to"), 1) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connected: "), 1) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("Active shop: kShop=2 kShopSubshop=4"), 1) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("Active shop ID: 2"), 1) << s.server.output();

  // Orders carry the shop and get their mapping.
  int k = s.postOk(fullOrder("8301"), "LATE-8301");
  EXPECT_EQ(s.cell("SELECT kShop FROM Verkauf.tAuftrag WHERE kAuftrag = " + std::to_string(k)), "2");
  EXPECT_EQ(s.cell("SELECT kShopSubShop FROM Pos.tAuftragMapping WHERE kPosAuftrag = 8301"), "4");
  EXPECT_EQ(s.server.countInOutput("MSSQL connected: "), 1);
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

}  // namespace
