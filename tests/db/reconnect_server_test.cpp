// A database connection that breaks, or a database that is not there at start-up, comes back
// without a restart of the server: the next request after the fault is served. So does one
// whose statement timed out on a row an ERP user held. These servers
// retry a slot at once (POS_TEST_RECONNECT_SECONDS=0); the shipped binary waits 30 s after a
// failed attempt.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "erp_fixture.h"
#include "order_batch/order_server.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

using namespace order_test;

// Starts a server on the seeded ERP; faults given are in place before the server connects.
bool startServer(OrderServer& s, const std::vector<erp::Fault>& faults, bool shippedBinary = false) {
  s.erp = erp::createTestErp();
  seedErp(s.erp, true);
  for (const erp::Fault& f : faults) s.erp.injectFault(f);
  support::ServerOptions options;
  if (!shippedBinary) options.binary = POS_BRIDGE_DB_TEST_BINARY;
  options.env = s.erp.env();
  options.env.emplace_back("POS_TEST_RECONNECT_SECONDS", "0");
  return s.server.start(options);
}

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

const erp::Fault kLostOnGroupList = {"FROM dbo.tKundenGruppe WHERE", "lost", 0, 1, 1};
const erp::Fault kUnreachable = {"", "connect", 0, 1, -1, 0, "08001", "TCP Provider: Timeout error [258]"};

TEST(ReconnectAfterLostLink, NextSyncRequestIsServed) {
  OrderServer s;
  ASSERT_TRUE(startServer(s, {})) << s.server.output();
  ASSERT_EQ(customerGroups(s).size(), 2u);
  pid_t pid = s.server.pid;
  s.erp.injectFault(kLostOnGroupList);

  EXPECT_EQ(customerGroups(s), json::array());
  EXPECT_EQ(customerGroups(s).size(), 2u);
  EXPECT_EQ(customerGroups(s).size(), 2u);
  EXPECT_EQ(s.server.pid, pid);
  EXPECT_TRUE(s.server.running());
  EXPECT_EQ(s.server.countInOutput("ODBC pool: connection 0 to localhost/" + s.erp.database + " lost"), 1)
      << s.server.output();
  EXPECT_EQ(s.server.countInOutput("ODBC pool: 1 connections to"), 2) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connected"), 1);
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

// The order that meets the broken link fails and is rolled back; nothing of it is repeated on
// the new connection. The app's retry then books it once.
TEST(ReconnectAfterLostLink, OrderOnTheLostLinkFailsAndItsRetryLands) {
  OrderServer s;
  ASSERT_TRUE(startServer(s, {})) << s.server.output();
  json sale = fullOrder("8201");
  sale["externalOrderNumber"] = "LOST-8201";
  s.erp.injectFault({"INSERT INTO Verkauf.tAuftragAdresse", "lost", 0, 1, 1});
  Snapshot before = snapshot(s.erp);
  json result = s.postOne(sale);
  EXPECT_EQ(result, errorResult("8201", "shipping address insert failed"));
  EXPECT_EQ(firstDifference(before, snapshot(s.erp)), "");
  EXPECT_EQ(s.statementsLike("INSERT INTO Verkauf.tAuftrag ("), 1u);
  EXPECT_EQ(s.statementsLike("INSERT INTO Verkauf.tAuftragAdresse"), 1u);

  json retry = s.postOne(sale);
  EXPECT_EQ(retry.value("status", ""), "OK") << retry.dump();
  EXPECT_EQ(s.cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'LOST-8201'"), "1");
  EXPECT_EQ(s.postOne(sale), retry);  // the retry's mapping is there
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

// A server that started while the database could not be reached: it serves the handshake, and
// once the database answers it loads what start-up would have loaded and serves data and orders.
TEST(LateDatabase, ServerStartedWithoutTheDatabaseServesItOnceReachable) {
  OrderServer s;
  ASSERT_TRUE(startServer(s, {kUnreachable})) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connection skipped"), 1) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("MSSQL connected"), 0);

  // Still unreachable: no data, and the failed reconnect is not logged again.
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

// With three slots and the database down, one request makes one connect attempt: it waits at
// most one login timeout, not three.
TEST(LateDatabase, OneRequestMakesOneConnectAttempt) {
  OrderServer s;
  s.erp = erp::createTestErp();
  seedErp(s.erp, true);
  s.erp.injectFault(kUnreachable);
  support::ServerOptions options;
  options.binary = POS_BRIDGE_DB_TEST_BINARY;
  options.env = s.erp.env();
  options.env.emplace_back("POS_TEST_RECONNECT_SECONDS", "0");
  options.env.emplace_back("MSSQL_POOL_SIZE", "3");
  ASSERT_TRUE(s.server.start(options)) << s.server.output();
  EXPECT_EQ(s.erp.faultHits(), std::vector<int64_t>{3});
  EXPECT_EQ(customerGroups(s), json::array());
  EXPECT_EQ(s.erp.faultHits(), std::vector<int64_t>{4});
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

// A list whose statement meets a row that an ERP user holds answers as for a failed statement
// after one query timeout; the connection stays and serves the list once the row is free.
TEST(QueryTimeout, AListMeetingAHeldRowAnswersAsAFailedStatement) {
  OrderServer s;
  s.erp = erp::createTestErp();
  seedErp(s.erp, true);
  support::ServerOptions options;
  options.env = s.erp.env();
  options.env.emplace_back("MSSQL_QUERY_TIMEOUT", "1");
  ASSERT_TRUE(s.server.start(options)) << s.server.output();
  erp::RowHold hold = s.erp.hold("dbo.tKundenGruppe", "2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(customerGroups(s), json::array());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(s.server.countInOutput("ODBC execute: HYT00 - Query timeout expired (0)"), 1) << s.server.output();
  hold.end();
  EXPECT_EQ(customerGroups(s).size(), 2u);
  EXPECT_EQ(s.server.countInOutput("ODBC pool: 1 connections to"), 1) << s.server.output();
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

// The shipped binary ignores the test setting. A lost link is connected again at once; only
// after a failed attempt does a slot wait 30 s before the next.
TEST(ReconnectInterval, TheShippedBinaryWaitsThirtySecondsAfterAFailedAttempt) {
  OrderServer s;
  erp::Fault refused = kUnreachable;
  refused.skip = 1;  // start-up connects
  ASSERT_TRUE(startServer(s, {kLostOnGroupList, refused}, true)) << s.server.output();
  EXPECT_EQ(customerGroups(s), json::array());  // the link is lost
  EXPECT_EQ(s.erp.faultHits()[1], 1);
  EXPECT_EQ(customerGroups(s), json::array());  // connected again at once, which fails
  EXPECT_EQ(s.erp.faultHits()[1], 2);
  EXPECT_EQ(customerGroups(s), json::array());  // not tried again within 30 s
  EXPECT_EQ(s.erp.faultHits()[1], 2);
  EXPECT_EQ(s.server.countInOutput("ODBC execute: pool exhausted"), 2) << s.server.output();
  EXPECT_EQ(s.server.countInOutput("ODBC connect[0]: 08001"), 1) << s.server.output();
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

}  // namespace
