// SIGTERM while batches run: the order being taken finishes, every other order of the batches
// is answered as not taken and written nowhere, the replies reach their clients whole, and the
// process exits 0; a client that does not read holds the exit only for the write limit.

#include <chrono>
#include <fstream>

#include "order_server.h"

namespace {

using namespace order_test;

const char* const kNotTaken = "server is shutting down: order not taken, send it again";

int mappedOrders(const erp::TestErp& erp, int first, int last) {
  return std::stoi(erp.scalar("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kPosAuftrag BETWEEN " +
                              std::to_string(first) + " AND " + std::to_string(last))
                       .value_or("-1"));
}

TEST(OrderShutdown, SigtermDuringABatchAnswersEveryOrderAndWritesOnlyThoseTaken) {
  OrderServer s;
  ASSERT_TRUE(s.start(true)) << s.server.output();
  // The 1000th order waits in the ERP until the gate opens, so the batch cannot end before the
  // signal.
  const std::string gate = s.erp.dir + "/gate";
  s.erp.injectFault({"FROM Pos.tAuftragMapping m", "wait", 0, 1, 1, 999, "HY000", gate});
  const std::string tail = "-" + std::string(5000, 'x');  // 5 KB ids: a reply of about 10 MB

  support::TlsClient poster, waiting, idle;
  ASSERT_TRUE(poster.connect(s.server.port)) << poster.error;
  ASSERT_TRUE(waiting.connect(s.server.port)) << waiting.error;
  ASSERT_TRUE(idle.connect(s.server.port)) << idle.error;
  ASSERT_TRUE(poster.send(orderRequest(numberedOrders(1, 2000, tail)), 30000));
  ASSERT_TRUE(s.server.waitForOutput("created for externalId=20-", 30000)) << s.server.stdoutText().substr(0, 4000);
  // A second batch waits for the first; the idle connection's reply tells that it was read.
  ASSERT_TRUE(waiting.send(orderRequest(numberedOrders(5001, 3))));
  EXPECT_EQ(idle.get("/v1/init").status, 200);
  s.server.sendSignal(SIGTERM);
  std::ofstream(gate).put('\n');

  support::HttpReply reply = poster.readReply(60000);
  ASSERT_TRUE(reply.complete) << reply.raw.size();
  support::TlsClient late;  // the port was closed before that reply
  EXPECT_FALSE(late.connect(s.server.port, TLS1_2_VERSION, 0, 5000));
  json results = json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(results.is_array() && results.size() == 2000u) << reply.body.substr(0, 200);
  size_t taken = resultIds(results, "OK").size();
  RecordProperty("orders_taken", static_cast<int>(taken));
  RecordProperty("reply_bytes", static_cast<int>(reply.body.size()));
  EXPECT_GE(taken, 20u);
  EXPECT_LE(taken, 1000u);
  for (size_t i = 0; i < results.size(); i++) {
    std::string id = std::to_string(i + 1) + tail;
    json expected = i < taken ? json{{"externalOrderId", id}, {"message", ""}, {"status", "OK"}}
                              : errorResult(id, kNotTaken);
    ASSERT_EQ(results[i], expected) << i;
  }
  support::HttpReply second = waiting.readReply(60000);
  EXPECT_EQ(second.body, json({errorResult("5001", kNotTaken), errorResult("5002", kNotTaken),
                               errorResult("5003", kNotTaken)})
                             .dump());
  EXPECT_TRUE(idle.waitForClose());
  poster.close();
  waiting.close();
  EXPECT_EQ(s.server.waitForExit(40000), 0) << s.server.output().substr(0, 4000);
  EXPECT_EQ(s.server.sanitizerReport(), "");
  std::string out = s.server.stdoutText();
  size_t stopping = out.find("INFO\x1b[0m shutting down...\n");
  EXPECT_NE(out.find("POST /v1/order: 2000 order(s), " + std::to_string(taken) + " OK, " +
                         std::to_string(2000 - taken) + " ERROR", stopping),
            std::string::npos);
  EXPECT_NE(out.find("INFO\x1b[0m shutdown complete.\n", stopping), std::string::npos);

  // Those answered OK are in the ERP, the others are not, and a re-send books them then.
  EXPECT_EQ(mappedOrders(s.erp, 1, static_cast<int>(taken)), static_cast<int>(taken));
  EXPECT_EQ(mappedOrders(s.erp, static_cast<int>(taken) + 1, 6000), 0);
  EXPECT_EQ(s.cell("SELECT COUNT(*) FROM Verkauf.tAuftrag"), std::to_string(taken));
  s.erp.clearFaults();
  support::ServerProcess restarted;
  ASSERT_TRUE(restarted.start(s.erp.env())) << restarted.output();
  std::string again = json{{"orders", numberedOrders(static_cast<int>(taken), 2, tail)}}.dump();
  support::HttpReply resent = support::httpsPost(restarted.port, "/v1/order", again, 30000);
  EXPECT_EQ(resultIds(json::parse(resent.body, nullptr, false), "OK").size(), 2u) << resent.body.substr(0, 300);
  EXPECT_EQ(mappedOrders(s.erp, 1, 6000), static_cast<int>(taken) + 1);
  EXPECT_EQ(restarted.stop(SIGTERM), 0);
}

// The binary with test routes, whose shutdown waits at most POS_TEST_SHUTDOWN_WRITE_MS.
TEST(OrderShutdown, AClientThatDoesNotReadHoldsTheExitOnlyForTheWriteLimit) {
  support::ServerProcess server;
  support::ServerOptions options;
  options.binary = POS_BRIDGE_TEST_BINARY;
  options.env = {{"POS_TEST_SHUTDOWN_WRITE_MS", "3000"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  support::TlsClient stalled, reader;
  ASSERT_TRUE(stalled.connect(server.port)) << stalled.error;
  ASSERT_TRUE(reader.connect(server.port)) << reader.error;
  const size_t kBytes = 32 * 1024 * 1024;  // more than the sockets' buffers take
  ASSERT_TRUE(stalled.send("GET /test/bytes?n=" + std::to_string(kBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(reader.send("GET /test/bytes?n=" + std::to_string(kBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(support::waitForEarlierRequestLines(server)) << server.output();
  auto signalled = std::chrono::steady_clock::now();
  server.sendSignal(SIGTERM);
  // A client that reads only after the signal still gets its whole reply.
  support::HttpReply whole = reader.readReply(20000);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.body.size(), kBytes);
  EXPECT_EQ(server.waitForExit(20000), 0) << server.output();
  auto waited = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));
  EXPECT_EQ(server.countInOutput("shutdown: closing 1 connection(s) whose replies were not all written in 3000 ms"), 1)
      << server.output();
  EXPECT_EQ(server.countInOutput("shutdown complete."), 1);
  EXPECT_EQ(server.sanitizerReport(), "");
}

}  // namespace
