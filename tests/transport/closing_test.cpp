// Connections that end: every reply owed arrives whole before the close, the client is read
// until it closes, and the linger is bounded.

#include <chrono>
#include <thread>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::HttpReply;
using support::TlsClient;
using Clock = std::chrono::steady_clock;

// Small enough that the server's replies back up after a few, so that it stops reading soon.
const int kSmallReceiveBuffer = 16 * 1024;

std::string pipelined(int count, size_t size, bool lastCloses) {
  std::string requests;
  for (int i = 0; i < count; ++i) {
    requests += "GET /test/bytes?n=" + std::to_string(size + i) + " HTTP/1.1\r\n";
    if (lastCloses && i == count - 1) requests += "Connection: close\r\n";
    requests += "\r\n";
  }
  return requests;
}

// Reads count replies of the sizes pipelined() asked for; the number that arrived whole.
int readWholeReplies(TlsClient& client, int count, size_t size, int pauseMs = 0) {
  for (int i = 0; i < count; ++i) {
    HttpReply reply = client.readReply();
    if (!reply.complete || reply.body.size() != size + i) return i;
    for (size_t at = 0; at < reply.body.size(); at += 4099) {
      if (static_cast<uint8_t>(reply.body[at]) != static_cast<uint8_t>(at)) return i;
    }
    if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return count;
}

// Waits until the server holds no more sockets than it did at the start (its listener).
bool serverClosedAll(support::ServerProcess& server, int sockets, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (support::openSocketCount(server.pid) > sockets) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A client pipelines and stops reading, so that the server stops reading from it with requests
// held; then it does something more and reads as fast as it can. Every request received before
// the client's end, or up to the closing one, is answered whole; nothing after it.
TEST(ClosingConnection, EveryReplyOwedArrivesWholeAfterAPause) {
  enum After { kRequest, kGarbage, kEnd };
  struct Case {
    const char* what;
    int count;
    bool lastCloses;
    After after;  // what the client does once the server has stopped reading
  };
  const Case cases[] = {
      {"a held closing request, then one more request", 150, true, kRequest},
      {"a held closing request, then bytes that are not TLS", 150, true, kGarbage},
      {"an end of stream after the requests", 120, false, kEnd},
      {"a held closing request, then an end of stream", 120, true, kEnd},
  };
  const size_t size = 100000;
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer())) << server.output();
  for (const Case& c : cases) {
    int linesBefore = server.countInOutput("GET /test/bytes?n=");
    TlsClient client;
    client.receiveBufferBytes = kSmallReceiveBuffer;
    ASSERT_TRUE(client.connect(server.port)) << client.error;
    ASSERT_TRUE(client.send(pipelined(c.count, size, c.lastCloses))) << c.what;
    // The requests came in one read, which was answered as far as the backlog allows before
    // the loop took another client.
    ASSERT_TRUE(support::waitForEarlierRequestLines(server)) << c.what;
    ASSERT_LT(server.countInOutput("GET /test/bytes?n=") - linesBefore, c.count) << c.what;
    if (c.after == kRequest) {
      ASSERT_TRUE(client.send("GET /test/bytes?n=7 HTTP/1.1\r\n\r\n"));
    } else if (c.after == kGarbage) {
      ASSERT_TRUE(client.sendRaw(std::string(20000, 'g')));
    } else {
      ASSERT_TRUE(client.shutdownWrite()) << client.error;
    }
    EXPECT_EQ(readWholeReplies(client, c.count, size), c.count) << c.what;
    EXPECT_EQ(client.readUntilClosed().size(), 0u) << c.what;
    // After an end of stream with nothing left to write the server just closes.
    if (c.lastCloses) {
      EXPECT_TRUE(client.closeNotifyReceived()) << c.what;
    }
    EXPECT_TRUE(client.waitForTcpEnd()) << c.what;
  }
  EXPECT_EQ(server.countInOutput("GET /test/bytes?n=7 "), 0);
  EXPECT_EQ(server.countInOutput("client disconnected"), 0) << server.output();
  expectCleanStop(server);
}

// The linger starts once everything has been written: a slow reader gets all, however long
// writing takes, and the server closes on its own once the client has gone quiet.
TEST(ClosingConnection, SlowReaderGetsEveryReplyBeforeTheLingerStarts) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer({{"POS_TEST_LINGER_MS", "100,30000"}}))) << server.output();
  const int sockets = support::openSocketCount(server.pid);
  const size_t size = 10000;
  TlsClient client;
  client.receiveBufferBytes = kSmallReceiveBuffer;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  ASSERT_TRUE(client.send(pipelined(150, size, true)));
  EXPECT_EQ(readWholeReplies(client, 150, size, 3), 150);
  EXPECT_EQ(client.readUntilClosed().size(), 0u);
  EXPECT_TRUE(client.closeNotifyReceived());
  EXPECT_TRUE(serverClosedAll(server, sockets, 10000));  // the client still holds its socket
  expectCleanStop(server);
}

// After its closing request a client may send anything, or stay silent, or never close: the
// server reads and drops it, ends within the linger times, and serves others meanwhile.
TEST(ClosingConnection, LingerEndsWithinItsTimes) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer({{"POS_TEST_LINGER_MS", "300,1500"}}))) << server.output();
  const int sockets = support::openSocketCount(server.pid);
  const std::string closing =
      "GET /test/bytes?n=300000 HTTP/1.1\r\nConnection: close\r\n\r\nGET /v1/late HTTP/1.1\r\n\r\n";
  for (bool keepsSending : {false, true}) {
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port)) << client.error;
    ASSERT_TRUE(client.send(closing));
    if (keepsSending) client.sendRaw("garbage after the close\r\n");
    HttpReply reply = client.readReply();
    ASSERT_TRUE(reply.complete) << keepsSending;
    EXPECT_EQ(reply.body.size(), 300000u);
    EXPECT_EQ(client.readUntilClosed().size(), 0u);
    EXPECT_TRUE(client.closeNotifyReceived());
    EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
    // Garbage every 50 ms keeps input coming, so only the time in all ends the linger.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && Clock::now() < deadline) {
      if (keepsSending) client.sendRaw(std::string(100, 'g'), 1000);
      closed = serverClosedAll(server, sockets, 50);
    }
    EXPECT_TRUE(closed) << keepsSending;
  }
  EXPECT_EQ(server.countInOutput("/v1/late"), 0);
  EXPECT_EQ(server.countInOutput("llhttp"), 0) << server.output();
  expectCleanStop(server);

  // With the times as shipped, a client that closes ends the linger at once.
  support::ServerProcess shipped;
  ASSERT_TRUE(shipped.start(testServer())) << shipped.output();
  const int shippedSockets = support::openSocketCount(shipped.pid);
  TlsClient client;
  ASSERT_TRUE(client.connect(shipped.port)) << client.error;
  ASSERT_TRUE(client.send(closing));
  EXPECT_TRUE(client.readReply().complete);
  EXPECT_EQ(client.readUntilClosed().size(), 0u);
  client.close();
  EXPECT_TRUE(serverClosedAll(shipped, shippedSockets, 3000));  // well before the 5 s
  expectCleanStop(shipped);
}

// A client that stops reading the replies its closing request is owed is still bounded: by the
// bound of all unsent replies (with its WARN) and by the connection timeout.
TEST(ClosingConnection, AClientThatStopsReadingIsStillBounded) {
  {
    support::ServerProcess server;
    ASSERT_TRUE(server.start(testServer({{"POS_TEST_UNSENT_REPLY_LIMIT", "20971520"}})))
        << server.output();
    TlsClient closing, other;
    closing.receiveBufferBytes = other.receiveBufferBytes = kSmallReceiveBuffer;
    ASSERT_TRUE(closing.connect(server.port)) << closing.error;
    ASSERT_TRUE(other.connect(server.port)) << other.error;
    ASSERT_TRUE(closing.send("GET /test/bytes?n=20000000 HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(server.waitForOutput("GET /test/bytes?n=20000000 200"));
    // The other client's reply takes all replies past the bound: the closing one holds most.
    ASSERT_TRUE(other.send("GET /test/bytes?n=10000000 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(server.waitForOutput(
        "WARN\x1b[0m unsent replies exceed 20971520 bytes: closing 127.0.0.1, which holds "))
        << server.output();
    EXPECT_FALSE(closing.readReply().complete);
    EXPECT_EQ(other.readReply().body.size(), 10000000u);
    expectCleanStop(server);
  }
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer({{"POS_TEST_CONNECTION_TIMEOUT_MS", "400"}})))
      << server.output();
  const int sockets = support::openSocketCount(server.pid);
  TlsClient client;
  client.receiveBufferBytes = kSmallReceiveBuffer;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  ASSERT_TRUE(client.send("GET /test/bytes?n=3000000 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(serverClosedAll(server, sockets, 10000));
  expectCleanStop(server);
}

}  // namespace
