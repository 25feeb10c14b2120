// A batch takes its orders one per loop turn: other clients are answered in between, batches
// never interleave, and requests pipelined behind a batch are answered after it, in order.

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "order_server.h"

namespace {

using namespace order_test;
using Clock = std::chrono::steady_clock;

std::vector<std::string> range(int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; i++) ids.push_back(std::to_string(i));
  return ids;
}

// The externalIds of the order log's lines, in the order written.
std::vector<std::string> orderLogIds(const support::ServerProcess& server) {
  std::vector<std::string> ids;
  std::istringstream lines(server.readFile("logs/orders.log"));
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(" externalId=");
    if (at == std::string::npos) continue;
    at += 12;
    ids.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return ids;
}

// Every row of the ERP but the login (each ERP has a password of its own) and the two time
// stamps the stand-in takes from the clock.
Snapshot erpContent(const erp::TestErp& erp) {
  Snapshot all = snapshot(erp);
  all.erase("main.standin_login");
  for (auto& row : all["Auslieferung.tLieferschein"]) row.at(6).reset();  // dErstellt
  for (auto& row : all["dbo.tpk"]) row.at(2).reset();                     // dChanged
  return all;
}

// The same 1,000 orders go to two servers on equal ERPs; one of them answers 20 other requests
// while its batch runs. Each is answered within about one order's work, and both ERPs end
// equal.
TEST(OrderTurnsAcrossClients, OthersAreAnsweredBetweenTheOrdersOfABatch) {
  OrderServer busy, quiet;
  ASSERT_TRUE(busy.start(true)) << busy.server.output();
  ASSERT_TRUE(quiet.start(true)) << quiet.server.output();
  const std::string request = orderRequest(numberedOrders(1, 1000));
  support::TlsClient poster, control, other;
  ASSERT_TRUE(poster.connect(busy.server.port)) << poster.error;
  ASSERT_TRUE(control.connect(quiet.server.port)) << control.error;
  ASSERT_TRUE(other.connect(busy.server.port)) << other.error;
  ASSERT_TRUE(poster.send(request, 30000));
  ASSERT_TRUE(control.send(request, 30000));
  ASSERT_TRUE(busy.server.waitForOutput("created for externalId=1\n", 30000)) << busy.server.output();

  long slowestMs = 0;
  for (int i = 0; i < 20; i++) {
    auto started = Clock::now();
    support::HttpReply init = other.get("/v1/init");
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(init.status, 200) << i;
    slowestMs = std::max(slowestMs, ms);
  }
  EXPECT_LE(slowestMs, 200);
  RecordProperty("slowest_init_ms", static_cast<int>(slowestMs));
  // Each of them was answered while the batch ran.
  EXPECT_EQ(busy.server.countInOutput("POST /v1/order: 1000 order(s)"), 0);

  support::HttpReply reply = poster.readReply(240000);
  support::HttpReply alone = control.readReply(240000);
  ASSERT_TRUE(reply.complete && alone.complete);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, alone.body);
  EXPECT_EQ(resultIds(json::parse(reply.body, nullptr, false), "OK"), range(1, 1000));
  Snapshot withOthers = erpContent(busy.erp), without = erpContent(quiet.erp);
  EXPECT_EQ(firstDifference(withOthers, without), "");
  EXPECT_TRUE(busy.waitForCount("POST /v1/order: 1000 order(s), 1000 OK, 0 ERROR", 1));
  EXPECT_EQ(busy.server.stop(SIGTERM), 0) << busy.server.output();
  EXPECT_EQ(quiet.server.stop(SIGTERM), 0) << quiet.server.output();
}

// The server closes a connection whose batch runs: the client holds the most unsent reply
// bytes when another one's reply passes the bound. The batch takes no further order, writes
// nothing more, and the next batch is served.
TEST(OrderTurnsAcrossClients, ABatchWhoseConnectionClosesTakesNoFurtherOrder) {
  const size_t kMiB = 1024 * 1024;
  erp::TestErp erp = erp::createTestErp();
  seedErp(erp, true);
  support::ServerOptions options;
  options.binary = POS_BRIDGE_TEST_BINARY;
  options.env = erp.env();
  // A client that does not read takes about 4 MiB into the sockets' buffers: the poster alone
  // (24 MiB) stays below the bound, and together with the other's 12 MiB passes it.
  options.env.push_back({"POS_TEST_UNSENT_REPLY_LIMIT", std::to_string(25 * kMiB)});
  support::ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  support::TlsClient poster, other;
  ASSERT_TRUE(poster.connect(server.port)) << poster.error;
  ASSERT_TRUE(other.connect(server.port)) << other.error;
  ASSERT_TRUE(poster.send("GET /test/bytes?n=" + std::to_string(24 * kMiB) + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                          orderRequest(numberedOrders(1, 500))));
  ASSERT_TRUE(server.waitForOutput("created for externalId=1\n", 30000)) << server.output();
  ASSERT_TRUE(other.send("GET /test/bytes?n=" + std::to_string(12 * kMiB) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server.waitForOutput("order batch stopped after ", 30000)) << server.output();
  std::string out = server.output();
  size_t at = out.find("order batch stopped after ") + 26;
  int taken = std::atoi(out.c_str() + at);
  EXPECT_NE(out.find(" of 500 orders: its connection has closed", at), std::string::npos);
  EXPECT_LT(taken, 500);
  EXPECT_EQ(server.countInOutput("POST /v1/order: 500 order(s)"), 0);
  EXPECT_TRUE(poster.waitForTcpEnd());

  support::HttpReply next = support::httpsPost(server.port, "/v1/order", json{{"orders", numberedOrders(601, 2)}}.dump());
  EXPECT_EQ(resultIds(json::parse(next.body, nullptr, false), "OK"), range(601, 2));
  EXPECT_EQ(erp.scalar("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kPosAuftrag <= 500"), std::to_string(taken));
  other.close();  // its reply would hold the shutdown for the write limit
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  EXPECT_EQ(server.sanitizerReport(), "");
}

// The body of a batch that runs, and of one that waits, stays counted against the budget of
// bodies being received until its reply has gone: a body that would pass it is refused meanwhile.
TEST(OrderTurnsAcrossClients, ARunningBatchKeepsItsBodyCounted) {
  erp::TestErp erp = erp::createTestErp();
  seedErp(erp, true);
  const std::string batch = orderRequest(numberedOrders(1, 1000));
  const std::string small = json{{"orders", numberedOrders(2001, 1)}}.dump();
  support::ServerOptions options;
  options.binary = POS_BRIDGE_TEST_BINARY;
  options.env = erp.env();
  options.env.push_back({"POS_TEST_BODY_BUDGET", std::to_string(batch.size() + small.size() / 2)});
  support::ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  support::TlsClient poster;
  ASSERT_TRUE(poster.connect(server.port)) << poster.error;
  ASSERT_TRUE(poster.send(batch, 30000));
  ASSERT_TRUE(server.waitForOutput("created for externalId=1\n", 30000)) << server.output();

  support::HttpReply refused = support::httpsPost(server.port, "/v1/order", small);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(server.countInOutput("POST /v1/order: 1000 order(s)"), 0);  // the batch still ran

  support::HttpReply reply = poster.readReply(240000);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(resultIds(json::parse(reply.body, nullptr, false), "OK"), range(1, 1000));
  support::HttpReply taken = support::httpsPost(server.port, "/v1/order", small);
  EXPECT_EQ(resultIds(json::parse(taken.body, nullptr, false), "OK"), range(2001, 1));
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  EXPECT_EQ(server.sanitizerReport(), "");
}

struct OrderTurns : SuiteServer<OrderTurns> {};

// One connection pipelines a batch, a GET and a second batch that closes the connection;
// another connection posts a batch while the first runs. The batches are taken whole, one after the
// other in the order they were read, and the pipelined requests are answered in order.
TEST_F(OrderTurns, BatchesTakeTurnsAndPipelinedRequestsWaitForTheirBatch) {
  size_t logged = orderLogIds(s->server).size();
  support::TlsClient first, second;
  ASSERT_TRUE(first.connect(s->server.port)) << first.error;
  ASSERT_TRUE(second.connect(s->server.port)) << second.error;
  ASSERT_TRUE(first.send(orderRequest(numberedOrders(101, 200)) +
                         "GET /v1/init HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                         orderRequest(numberedOrders(401, 3), "Connection: close\r\n")));
  ASSERT_TRUE(s->server.waitForOutput("created for externalId=101\n", 30000));
  ASSERT_TRUE(second.send(orderRequest(numberedOrders(301, 5))));

  support::HttpReply batch = first.readReply(60000);
  EXPECT_EQ(resultIds(json::parse(batch.body, nullptr, false), "OK"), range(101, 200)) << batch.body;
  EXPECT_EQ(first.readReply().status, 200);
  support::HttpReply later = first.readReply(60000);
  EXPECT_EQ(resultIds(json::parse(later.body, nullptr, false), "OK"), range(401, 3)) << later.body;
  EXPECT_EQ(later.headers["Connection"], "close");
  EXPECT_TRUE(first.waitForClose());
  support::HttpReply other = second.readReply(60000);
  EXPECT_EQ(resultIds(json::parse(other.body, nullptr, false), "OK"), range(301, 5)) << other.body;

  std::vector<std::string> ids = orderLogIds(s->server);
  std::vector<std::string> expected = range(101, 200);
  for (const auto& part : {range(301, 5), range(401, 3)}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(std::vector<std::string>(ids.begin() + static_cast<long>(std::min(logged, ids.size())), ids.end()),
            expected);
}

}  // namespace
