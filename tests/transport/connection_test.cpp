// Client connections over real TLS: framing, keep-alive, limits, failures and timers.

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::HttpReply;
using support::TlsClient;

// Drives real TLS connections to a server process and judges it by its replies, its log lines and
// its memory use. Tests on a fixture get a fresh server from SetUp and a checked stop from
// TearDown; the plain tests start and stop their own because they need other settings. Waiting for
// a log line is often what orders the steps, since it shows that the server has reached a state
// before the client acts again. The echo helper parses without throwing, so a reply that is not
// JSON fails the later comparison instead of ending the test with an exception.
nlohmann::json echoed(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.raw;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Each test has its own server process, so counts of log lines cover that test alone. The ASSERT
// in connect() leaves only connect(): after a failed connection the test body still runs on.
class Connections : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start(testServer())) << server.output(); }
  void connect(TlsClient& client) { ASSERT_TRUE(client.connect(server.port)) << client.error; }
  void TearDown() override { expectCleanStop(server); }
  support::ServerProcess server;
};

TEST_F(Connections, PipelinedRequestsAreAnsweredInOrderUntilAMalformedOne) {
  TlsClient client;
  connect(client);
  ASSERT_TRUE(client.send("GET /v1/first HTTP/1.1\r\n\r\nGET /v1/second?b=2 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readReply().body, notFoundBody("/v1/first"));
  EXPECT_EQ(client.readReply().body, notFoundBody("/v1/second?b=2"));

  // The two good requests travel in the same write as the malformed one and must still be answered
  // before the connection ends.
  ASSERT_TRUE(client.send("GET /v1/a HTTP/1.1\r\n\r\nGET /v1/b HTTP/1.1\r\n\r\n"
                          "BR@W / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readReply().body, notFoundBody("/v1/a"));
  EXPECT_EQ(client.readReply().body, notFoundBody("/v1/b"));
  EXPECT_EQ(client.readUntilClosed(), "");  // no reply to the malformed one
  EXPECT_TRUE(client.closedByPeer());
  // The escape sequence is the colour reset that the console log writes after the level, so the
  // level and the message are matched together.
  EXPECT_TRUE(server.waitForOutput("WARN\x1b[0m llhttp: HPE_INVALID_METHOD"));
}

TEST_F(Connections, RequestSplitOverRecordsIsTheSameRequest) {
  const std::string wire =
      "POST /test/echo?q=1&r=%41 HTTP/1.1\r\nX-Split-Name: split value here\r\n"
      "Content-Length: 9\r\n\r\nbody{1,2}";
  TlsClient client;
  connect(client);
  ASSERT_TRUE(client.send(wire));
  nlohmann::json whole = echoed(client.readReply());
  EXPECT_EQ(whole["path"], "/test/echo");
  EXPECT_EQ(whole["query"], "q=1&r=%41");
  EXPECT_EQ(whole["headers"]["X-Split-Name"], "split value here");
  EXPECT_EQ(whole["body"], "body{1,2}");

  // Adding 3 puts the cut inside the found text: "ech|o?q" splits the target, "Spl|it-N" a header
  // name, "val|ue h" a header value and "bod|y{" the body. Comparing the whole echoed JSON shows a
  // part that was lost or doubled at the seam.
  for (const char* cut : {"echo?q", "Split-N", "value h", "body{"}) {
    size_t at = wire.find(cut) + 3;
    ASSERT_TRUE(client.sendRecords({wire.substr(0, at), wire.substr(at)}));
    EXPECT_EQ(echoed(client.readReply()), whole) << "split in " << cut;
  }
}

TEST_F(Connections, ChunkedBodyArrivesJoined) {
  TlsClient client;
  connect(client);
  // The first record ends after a full chunk, but the request is not complete until the zero chunk
  // in the second one: "abc" and "de" give "abcde".
  ASSERT_TRUE(client.sendRecords({"POST /test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n",
                                  "2\r\nde\r\n0\r\n\r\n"}));
  EXPECT_EQ(echoed(client.readReply())["body"], "abcde");
}

TEST_F(Connections, RoutesMatchExactlyAfterTheApiPrefix) {
  TlsClient client;
  connect(client);
  for (const char* path : {"/v1/client?authCode=12", "/api/v1/client?authCode=12"}) {
    HttpReply reply = client.get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["mandantId"], "1") << path;
  }
  struct Case {
    const char* method;
    const char* target;
    const char* uri;
  };
  // Method, letter case and a trailing slash all count for a match. The third value is the target
  // expected in the 404 body: the /api prefix is gone, while the query and escapes such as %2F
  // stay as sent.
  for (const Case& c : {Case{"GET", "/v1/client/", "/v1/client/"},
                        Case{"GET", "/V1/client", "/V1/client"},
                        Case{"HEAD", "/v1/client", "/v1/client"},
                        Case{"OPTIONS", "/v1/client", "/v1/client"},
                        Case{"GET", "/v1/order", "/v1/order"},
                        Case{"GET", "/api/v1/other?a=1&b=%20", "/v1/other?a=1&b=%20"},
                        Case{"GET", "/v1%2Fclient", "/v1%2Fclient"}}) {
    HttpReply reply = client.request(c.method, c.target);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, notFoundBody(c.uri)) << c.method << " " << c.target;
  }
}

TEST_F(Connections, ClosingRequestsAreAnsweredWithCloseAndThenClosed) {
  struct Case {
    std::string wire;
    std::vector<std::string> connectionHeaders;  // of the replies, in order
  };
  // HTTP/1.0 without a Connection header closes just like an explicit close. The /v1/late requests
  // are already in the server's input by then and must be dropped.
  const Case cases[] = {
      {"GET /v1/x HTTP/1.1\r\nConnection: close\r\n\r\nGET /v1/late HTTP/1.1\r\n\r\n", {"close"}},
      {"GET /v1/x HTTP/1.0\r\n\r\nGET /v1/late HTTP/1.1\r\n\r\n", {"close"}},
      {"GET /v1/a HTTP/1.1\r\n\r\nGET /v1/x HTTP/1.1\r\nConnection: close\r\n\r\n"
       "GET /v1/late HTTP/1.1\r\n\r\n",
       {"keep-alive", "close"}},
      // A large reply is written whole before the end.
      {"GET /test/bytes?n=3000000 HTTP/1.1\r\nConnection: close\r\n\r\n", {"close"}},
  };
  for (const Case& c : cases) {
    TlsClient client;
    connect(client);
    ASSERT_TRUE(client.send(c.wire));
    for (const std::string& expected : c.connectionHeaders) {
      HttpReply reply = client.readReply();
      ASSERT_TRUE(reply.complete) << c.wire;
      EXPECT_EQ(reply.headers["Connection"], expected) << c.wire;
      // The large reply has status 200 and skips this comparison of raw bytes.
      if (reply.status == 404) {
        // Only the Connection header differs from a keep-alive reply.
        std::string keptAlive = jsonHead(404, "Not Found", reply.body.size()) + reply.body;
        if (expected == "close") {
          // "keep-alive" has 10 characters and is first found in the head. Content-Length covers
          // the body alone, so the swap leaves it right.
          keptAlive.replace(keptAlive.find("keep-alive"), 10, "close");
        }
        EXPECT_EQ(reply.raw, keptAlive);
      }
    }
    EXPECT_EQ(client.readUntilClosed(), "") << c.wire;  // nothing for the pipelined request
    // The close_notify tells the client that the stream ended on purpose and was not cut off; the
    // end of the TCP connection has to follow it.
    EXPECT_TRUE(client.closeNotifyReceived()) << c.wire;
    EXPECT_TRUE(client.waitForTcpEnd()) << c.wire;
  }
  // The late requests must not reach the request log, nor may the bytes left over show up as a
  // parser error.
  EXPECT_EQ(server.countInOutput("/v1/late"), 0) << server.output();
  EXPECT_EQ(server.countInOutput("llhttp"), 0) << server.output();

  // HTTP/1.0 that asks for keep-alive keeps the connection.
  TlsClient client;
  connect(client);
  ASSERT_TRUE(client.send("GET /v1/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(client.readReply().headers["Connection"], "keep-alive");
  EXPECT_EQ(client.get("/v1/y").status, 404);
}

TEST_F(Connections, OversizedRequestsEndOnlyTheirConnection) {
  TlsClient other;
  connect(other);
  struct Case {
    std::string request;
    const char* line;
  };
  // The first head carries 70 * 1024 = 71680 bytes in one value, above 65536. The second request
  // declares 40000000 bytes but sends 3, so it has to be refused by its declared length without
  // waiting for the body.
  const Case cases[] = {
      {"GET /v1/x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'v') + "\r\n\r\n",
       "request head exceeds 65536 bytes"},
      {"POST /test/echo HTTP/1.1\r\nContent-Length: 40000000\r\n\r\nabc",
       "request body exceeds 33554432 bytes"},
  };
  for (const Case& c : cases) {
    TlsClient client;
    connect(client);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.readUntilClosed(), "") << c.line;
    EXPECT_TRUE(client.closedByPeer()) << c.line;
    EXPECT_TRUE(server.waitForOutput(std::string("WARN\x1b[0m ") + c.line)) << server.output();
  }
  // Just below the limit the request is served, and the other connection never noticed.
  TlsClient client;
  connect(client);
  // 60000 bytes plus the other header lines stay below 65536.
  HttpReply reply = client.request("GET", "/test/echo", "", {{"X-Big", std::string(60000, 'v')}});
  EXPECT_EQ(echoed(reply)["headers"]["X-Big"].get<std::string>().size(), 60000u);
  EXPECT_EQ(other.get("/v1/x").status, 404);
}

TEST_F(Connections, FailingHandlerGets500AndTheConnectionGoesOn) {
  TlsClient client;
  connect(client);
  HttpReply reply = client.get("/test/throw");
  // 36 is the length of the JSON body in bytes; it has to change together with the message.
  EXPECT_EQ(reply.raw, jsonHead(500, "Internal Server Error", 36) +
                           R"({"Message":"An error has occurred."})");
  // Here a reply has gone out before the handler fails: the 200 stands and no 500 may follow it.
  reply = client.get("/test/throw?sendFirst=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"sent":true})");
  EXPECT_EQ(client.get("/test/twice").body, R"({"first":1})");
  EXPECT_EQ(client.get("/v1/x").status, 404);  // nothing else was queued on the connection
  // Both failures are logged, also the one after a sent reply. The 500 line searched for below has
  // a blank right after the path, so the request with a query cannot match it.
  EXPECT_EQ(server.countInOutput("handler failed: test failure"), 2);
  EXPECT_NE(server.output().find(" GET /test/throw 500 "), std::string::npos);
  EXPECT_NE(server.readFile("logs/requests.log").find(" GET /test/throw 500 "), std::string::npos);
}

TEST_F(Connections, ResetWhileTheRequestIsHandledEndsOnlyThatConnection) {
  {
    TlsClient client;
    connect(client);
    ASSERT_TRUE(client.send("GET /test/wait HTTP/1.1\r\n\r\n"));
    // Without this wait the reset could arrive before the handler has started, and the test would
    // cover a different case.
    ASSERT_TRUE(server.waitForOutput("test handler waiting"));
    client.reset();
  }
  // Creating the file lets the handler return. Its 200 is still logged although the peer is gone,
  // and a new connection must be served afterwards.
  std::ofstream(server.dir + "/release").put('1');
  EXPECT_TRUE(server.waitForOutput("GET /test/wait 200"));
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
  EXPECT_TRUE(server.running());
}

TEST_F(Connections, ResetOfAnIdleConnectionIsLoggedAndClosed) {
  TlsClient client;
  connect(client);
  EXPECT_EQ(client.get("/v1/x").status, 404);  // nothing is left for the server to write
  client.reset();
  // A reset by the peer is logged as INFO, not as a warning.
  EXPECT_TRUE(server.waitForOutput("INFO\x1b[0m client disconnected: connection reset by peer"));
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST_F(Connections, ClosingWithRepliesStillQueuedReleasesThem) {
  TlsClient client;
  connect(client);
  // The client reads nothing, so most of the reply still waits in the write queue when the
  // malformed request after it ends the connection.
  ASSERT_TRUE(client.send("GET /test/bytes?n=12000000 HTTP/1.1\r\n\r\nBR@W / HTTP/1.1\r\n\r\n"));
  // The client starts reading only after the server has met the malformed request. Reading earlier
  // would drain the queue that this test needs to be full.
  ASSERT_TRUE(server.waitForOutput("WARN\x1b[0m llhttp: HPE_INVALID_METHOD"));
  client.readUntilClosed();
  EXPECT_TRUE(client.closedByPeer());
  // Fewer bytes than the reply's size prove that the queued rest was dropped and not written out
  // first.
  EXPECT_LT(client.bytesReceived(), 12000000u);
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST_F(Connections, InputTheEngineNoLongerTakesEndsTheConnection) {
  // A record header with a full-size body, which the engine will not read after either event.
  const std::string record = std::string("\x17\x03\x03\x40\x00", 5) + std::string(16384, 'A');
  // Each record is 5 + 16384 bytes, so the loop stops after 128 of them, about twice the limit of
  // 1048576 bytes.
  std::string flood;
  while (flood.size() < 2 * 1024 * 1024) flood += record;
  for (const char* after : {"close_notify", "a bad record"}) {
    TlsClient client;
    connect(client);
    EXPECT_EQ(client.get("/v1/x").status, 404);
    if (std::string(after) == "close_notify") {
      ASSERT_TRUE(client.sendCloseNotify()) << client.error;
    } else {
      // The explicit length 5 keeps the zero byte inside the header; a plain C string would end
      // there. The header announces 0x20 = 32 bytes, and 32 zeros are no valid encrypted record.
      ASSERT_TRUE(client.sendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\0')));
    }
    client.sendRaw(flood);  // may fail once the server has closed
    EXPECT_TRUE(client.waitForTcpEnd(5000)) << after;
  }
  // One warning for each round of the loop, so both ways of ending the TLS input run into the same
  // bound.
  EXPECT_EQ(server.countInOutput("WARN\x1b[0m unread TLS input exceeds 1048576 bytes"), 2)
      << server.output();
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST(SlowReader, RepliesWaitInBoundedMemoryAndArriveInOrder) {
  support::ServerProcess server;
  // A small allocator quarantine, so that a sanitizer build measures what is held, too.
  ASSERT_TRUE(server.start(testServer({{"ASAN_OPTIONS", "quarantine_size_mb=4"}})))
      << server.output();
  // VmHWM is the peak of resident memory and does not fall when memory is freed. The difference at
  // the end therefore covers the worst moment, not just the last one.
  const long baselineKb = support::procStatusKb(server.pid, "VmHWM:");
  const int replies = 120;
  const size_t size = 1000000;
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  std::string requests;
  for (int i = 0; i < replies; ++i) {
    // Every reply is one byte longer than the one before, 1000000, 1000001 and so on, so a reply
    // out of order shows in its size.
    requests += "GET /test/bytes?n=" + std::to_string(size + i) + " HTTP/1.1\r\n\r\n";
  }
  ASSERT_TRUE(client.send(requests));
  // While this client reads nothing, another one is served.
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
  for (int i = 0; i < replies; ++i) {
    HttpReply reply = client.readReply();
    ASSERT_TRUE(reply.complete) << i;
    ASSERT_EQ(reply.body.size(), size + i);
  }
  // Far less than the 120 MB of replies was ever held at once: the reply being written, about
  // 1 MiB behind it, and each reply's bytes while it is made.
  EXPECT_LT(support::procStatusKb(server.pid, "VmHWM:") - baselineKb, 24 * 1024);
  expectCleanStop(server);
}

// Clients that ask for large replies and never read: past the bound of all unsent replies the
// one holding the most is closed, the others are still served, and once they are all gone the
// memory goes back to the system.
TEST(SlowReader, UnsentRepliesOfAllConnectionsAreBounded) {
  support::ServerProcess server;
  // 32 MiB is 33554432 bytes, the number expected in the warning below; change both together.
  const size_t limit = 32 * 1024 * 1024;
  ASSERT_TRUE(server.start(testServer({{"POS_TEST_UNSENT_REPLY_LIMIT", std::to_string(limit)},
                                       {"ASAN_OPTIONS", "quarantine_size_mb=4"}})))
      << server.output();
  // One reply is served before the baseline is read, so what the first connection leaves allocated
  // is already part of it.
  EXPECT_EQ(support::httpsGet(server.port, "/test/bytes?n=100000").status, 200);
  // Used only in builds without the address sanitizer, hence maybe_unused.
  [[maybe_unused]] const long beforeKb = support::procStatusKb(server.pid, "VmRSS:");
  // One reply of 30000000 bytes fits under the limit of 33554432, but two that are held unsent do
  // not.
  const size_t size = 30000000;
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(clients.back()->connect(server.port)) << clients.back()->error;
    ASSERT_TRUE(clients.back()->send("GET /test/bytes?n=" + std::to_string(size) +
                                     " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForOutput("GET /test/bytes?n=" + std::to_string(size) + " 200", 10000));
  }
  ASSERT_TRUE(server.waitForOutput("WARN\x1b[0m unsent replies exceed 33554432 bytes: closing "
                                   "127.0.0.1, which holds "))
      << server.output();
  // The warning means that at least one of the three connections was closed, so at most two
  // replies can be complete. At least one must be: the bound may not cost every client its reply.
  int complete = 0;
  for (auto& client : clients) {
    HttpReply reply = client->readReply(20000);
    if (reply.complete && reply.body.size() == size) ++complete;
  }
  EXPECT_GE(complete, 1);
  EXPECT_LE(complete, 2);
  // Destroying the clients drops their connections, so the server can release what it still held
  // for them.
  clients.clear();
  // Many smaller replies come from the heap rather than from mappings of their own.
  std::string pipelined;
  // 40 replies of 100000 bytes are 4 MB for each client, 64 MB asked for by all 16, and none of
  // them reads.
  for (int i = 0; i < 40; ++i) pipelined += "GET /test/bytes?n=100000 HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(clients.back()->connect(server.port)) << clients.back()->error;
    ASSERT_TRUE(clients.back()->send(pipelined));
  }
  EXPECT_EQ(support::httpsGet(server.port, "/v1/y").status, 404);
  clients.clear();
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator keeps what it frees
  long nowKb = support::procStatusKb(server.pid, "VmRSS:");
  // The server notices the closed connections in its own time, so memory is polled for up to 400 *
  // 10 ms = 4 s of sleep. The target is the earlier value plus 10 percent: 20000 KiB may end at
  // 22000.
  for (int i = 0; i < 400 && nowKb > beforeKb * 11 / 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nowKb = support::procStatusKb(server.pid, "VmRSS:");
  }
  EXPECT_LE(nowKb, beforeKb * 11 / 10) << "before " << beforeKb << " KiB";
#endif
  expectCleanStop(server);
}

// Runs the server from testServer with a connection timeout of 400 ms, so that waits of up to 5 s
// leave ample room on a slow machine.
class ShortTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start(testServer({{"POS_TEST_CONNECTION_TIMEOUT_MS", "400"}})))
        << server.output();
  }
  void TearDown() override { expectCleanStop(server); }
  support::ServerProcess server;
};

TEST_F(ShortTimers, SilentClientIsClosedWithIdleTimeout) {
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  EXPECT_TRUE(client.waitForClose(5000));
  EXPECT_TRUE(server.waitForOutput("INFO\x1b[0m idle timeout"));
}

TEST_F(ShortTimers, ConnectionIsClosedSilentlyAfterItsLastRequest) {
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  EXPECT_EQ(client.get("/v1/x").status, 404);
  EXPECT_TRUE(client.waitForClose(5000));
  // Unlike a client that never sent anything, one that has been answered is closed without the
  // idle timeout line.
  EXPECT_EQ(server.countInOutput("idle timeout"), 0) << server.output();
}

TEST(ConnectionTimeout, TheShippedBinaryIgnoresTheTestSetting) {
  support::ServerProcess server;
  // Started without testServer, unlike the fixture, so this is the binary whose timeout must not
  // follow the variable.
  ASSERT_TRUE(server.start({{"POS_TEST_CONNECTION_TIMEOUT_MS", "50"}})) << server.output();
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  // 600 ms is twelve times the setting of 50 ms. The request afterwards shows that the connection
  // is still usable and not merely open.
  EXPECT_TRUE(client.staysOpen(600));
  EXPECT_EQ(client.get("/v1/x").status, 404);
  expectCleanStop(server);
}

TEST_F(ShortTimers, TrickledBytesDoNotHoldTheTimer) {
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  auto started = std::chrono::steady_clock::now();
  // The blank line that would end the head is never sent, so the request stays unfinished however
  // many header lines follow.
  ASSERT_TRUE(client.send("GET /v1/x HTTP/1.1\r\n"));
  bool closed = false;
  // A line goes out about every 50 ms, well within the 400 ms timer: if each one restarted the
  // timer, it would not fire while the loop runs. The result of send is ignored because the server
  // may already have closed.
  for (int i = 0; i < 100 && !closed; ++i) {
    client.send("X-More: 1\r\n");
    closed = client.waitForClose(50);
  }
  EXPECT_TRUE(closed);
  // All 100 rounds would take about 5 s, so ending within 4 s shows that the timer closed the
  // connection and the loop did not just run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(server.waitForOutput("idle timeout"));
}

}  // namespace
