// Memory under many clients at once: the budget of bodies being received, and memory given
// back to the system once a large request is done.

#include <barrier>
#include <chrono>
#include <memory>
#include <thread>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::HttpReply;
using support::TlsClient;
using Clock = std::chrono::steady_clock;

const size_t kMiB = 1024 * 1024;

// Many clients each send most of a large body and stop: only as many bodies as the budget
// holds are taken, the others are refused with 503 and closed, and the server stays within
// twice the budget. Then each client sends the rest and reads its answer.
TEST(BodyBudget, ClientsHoldingLargeBodiesAreRefusedPastTheBudget) {
  support::ServerProcess server;
  // A small allocator quarantine, so that a sanitizer build measures what is held, too.
  ASSERT_TRUE(server.start(testServer({{"ASAN_OPTIONS", "quarantine_size_mb=4"}})))
      << server.output();
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
  const long idleKb = support::procStatusKb(server.pid, "VmRSS:");
  const int clients = 40;
  const size_t declared = 32 * kMiB, held = 30 * kMiB;
  const std::string piece(kMiB, 'b');
  std::vector<int> statuses(clients, 0);
  std::barrier allHolding(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      TlsClient client;
      bool sent = client.connect(server.port) &&
                  client.send("POST /v1/none HTTP/1.1\r\nContent-Length: " +
                              std::to_string(declared) + "\r\n\r\n");
      for (size_t n = 0; sent && n < held; n += piece.size()) sent = client.send(piece, 30000);
      allHolding.arrive_and_wait();
      for (size_t n = held; sent && n < declared; n += piece.size()) sent = client.send(piece);
      HttpReply reply = client.readReply(30000);
      statuses[i] = reply.complete ? reply.status : client.closedByPeer() ? -1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const long peakKb = support::procStatusKb(server.pid, "VmHWM:");
  int answered = 0, refused = 0;
  for (int i = 0; i < clients; ++i) {
    EXPECT_TRUE(statuses[i] == 404 || statuses[i] == 503 || statuses[i] == -1)
        << "client " << i << ": " << statuses[i];
    answered += statuses[i] == 404;
    refused += statuses[i] == 503;
  }
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(server.countInOutput("WARN\x1b[0m request bodies being received exceed 268435456 "
                                 "bytes: refusing 127.0.0.1"),
            refused);
  EXPECT_LE(peakKb - idleKb, 512 * 1024) << "idle " << idleKb << " KiB";
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
  expectCleanStop(server);
}

// The refusal as a client sees it: a 503 with a short JSON message that closes the connection,
// sent as soon as a declared body does not fit or a chunked one grows past the budget, while a
// body that fits is served.
TEST(BodyBudget, ARefusedRequestGets503AndTheConnectionCloses) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer({{"POS_TEST_BODY_BUDGET", "1000000"}}))) << server.output();
  TlsClient holder;
  ASSERT_TRUE(holder.connect(server.port)) << holder.error;
  ASSERT_TRUE(holder.send("POST /test/echo HTTP/1.1\r\nContent-Length: 900000\r\n\r\n" +
                          std::string(600000, 'h')));
  ASSERT_TRUE(holder.waitUntilAcknowledged()) << holder.error;
  const std::string busy = R"({"Message":"The server is busy. Send the request again later."})";
  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " + std::to_string(busy.size()) + "\r\nConnection: close\r\n\r\n" + busy;
  // Declared too large for what is left, and (chunked, so undeclared) grown past it.
  for (const std::string& head :
       {std::string("POST /test/echo HTTP/1.1\r\nContent-Length: 500000\r\n\r\n"),
        std::string("POST /test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "7a120\r\n") + std::string(500000, 'c') + "\r\n"}) {
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port)) << client.error;
    EXPECT_EQ(client.get("/v1/first").status, 404);  // the connection served before
    ASSERT_TRUE(client.send(head));
    EXPECT_EQ(client.readReply().raw, refusal);
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_TRUE(client.closeNotifyReceived());
  }
  EXPECT_EQ(server.countInOutput("WARN\x1b[0m request bodies being received exceed 1000000 "
                                 "bytes: refusing 127.0.0.1"),
            2);
  // The holder's body fits and is served; after it the budget is free again.
  ASSERT_TRUE(holder.send(std::string(300000, 'h')));
  EXPECT_EQ(holder.readReply().status, 200);
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  EXPECT_EQ(client.request("POST", "/test/echo", std::string(900000, 'e')).status, 200);
  expectCleanStop(server);
}

// Once a large request is done, its body, its tree and its reply go back to the system: the
// idle server returns to near its start.
TEST(MemoryReturn, TheIdleServerGivesBackWhatALargeRequestTook) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps what it frees";
#endif
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer())) << server.output();
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
  const long startKb = support::procStatusKb(server.pid, "VmRSS:");
  std::string members = "{";
  for (int i = 0; members.size() < 12 * kMiB; ++i) {
    members += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  }
  members += "}";
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  HttpReply reply = client.request("POST", "/test/tree", members, {}, 30000);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  ASSERT_GT(support::procStatusKb(server.pid, "VmHWM:") - startKb, 128 * 1024);
  long nowKb = support::procStatusKb(server.pid, "VmRSS:");
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (nowKb - startKb > 64 * 1024 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nowKb = support::procStatusKb(server.pid, "VmRSS:");
  }
  EXPECT_LE(nowKb - startKb, 64 * 1024) << "start " << startKb << " KiB";
  expectCleanStop(server);
}

}  // namespace
