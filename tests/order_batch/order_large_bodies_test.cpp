// The largest order bodies keep the server's memory and other clients' waits bounded: an order
// of a million values is refused after the first pass over the body, and an order of more than
// a megabyte is built in one loop turn and written in the next, its long texts whole.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "order_server.h"

namespace {

using namespace order_test;
using Clock = std::chrono::steady_clock;

struct OrderLargeBodies : SuiteServer<OrderLargeBodies> {
  // A small allocator quarantine, so that a sanitizer build measures what is held, too.
  static support::EnvList environment() { return {{"ASAN_OPTIONS", "quarantine_size_mb=4"}}; }
};

// Sets the server's peak resident size (VmHWM) back to its present size.
bool resetPeak(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// One order whose billing address holds 999,990 keys (30.5 MiB), then an ordinary one, while
// another client asks for GET /v1/init in a loop. The large order fails alone before anything is
// built from it, and the server's peak stays within 256 MB of its size before (building it took
// 320 MB). The other client's longest wait is recorded, not checked: on a machine this test
// shares with others it depends on their load.
TEST_F(OrderLargeBodies, AnOrderOfAMillionValuesIsRefusedWithinBounds) {
  std::string address;
  address.reserve(31u << 20);
  char key[24];
  for (int i = 0; i < 999990; i++) {
    snprintf(key, sizeof key, "%s\"k%08d\":", i ? "," : "", i);
    address.append(key).append("\"aaaaaaaaaaaaaaaaa\"");
  }
  json after = fullOrder("7002");
  after["settings"]["deliver"] = false;
  std::string body = R"({"orders":[{"externalId":"7001","customerNumber":"C-1","billingAddress":{)" + address +
                     R"(},"settings":{"deliver":false}},)" + after.dump() + "]}";
  ASSERT_TRUE(support::waitForEarlierRequestLines(s->server));
  Snapshot before = snapshot(s->erp);

  support::TlsClient probe;
  ASSERT_TRUE(probe.connect(s->server.port)) << probe.error;
  ASSERT_EQ(probe.get("/v1/init").status, 200);
  long sizeKb = support::procStatusKb(s->server.pid, "VmRSS:");
  ASSERT_TRUE(resetPeak(s->server.pid));
  std::atomic<bool> stop{false};
  double longestMs = 0;
  int probes = 0;
  std::thread prober([&] {
    while (!stop) {
      auto started = Clock::now();
      if (probe.get("/v1/init", 30000).status != 200) break;
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      probes++;
    }
  });
  Reply reply = s->postRaw(body);
  stop = true;
  prober.join();
  long peakKb = support::procStatusKb(s->server.pid, "VmHWM:");

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"7001","message":"order holds more than 100000 JSON values",)"
                        R"("status":"ERROR"},{"externalOrderId":"7002","message":"","status":"OK"}])");
  EXPECT_GT(probes, 0);
  EXPECT_LE(peakKb - sizeKb, 256 * 1024);
  RecordProperty("longest_init_ms", static_cast<int>(longestMs));
  RecordProperty("peak_rise_kb", static_cast<int>(peakKb - sizeKb));
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=7001 "), 0);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cKundenNr = 'C-1'"), "0");
  EXPECT_NE(firstDifference(before, snapshot(s->erp)), "");  // the ordinary order is booked
}

// Orders of more than a megabyte are built a turn ahead of their writing: their texts reach the
// ERP whole, the order log cuts them, and the orders around them are taken as usual.
TEST_F(OrderLargeBodies, AnOrderOfMegabytesIsBookedWithItsTextsWhole) {
  const size_t n = 3u << 20;
  std::string number(n, 'n'), orderNumber(n, 'o');
  number.replace(0, 2, "N-");
  json large = writingOrder("7102", number);
  large["externalOrderNumber"] = orderNumber;
  large["billingAddress"]["company"] = std::string(n, 'f');
  json orders = json::array({writingOrder("7101", "N-small"), large, writingOrder("7103", "N-small")});
  Reply reply = s->post(orders);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"7101","message":"","status":"OK"},)"
                        R"({"externalOrderId":"7102","message":"","status":"OK"},)"
                        R"({"externalOrderId":"7103","message":"","status":"OK"}])");
  EXPECT_EQ(s->cell("SELECT length(cKundenNr) || ' ' || substr(cKundenNr, 1, 3) || ' ' || length(cFirma) "
                    "FROM dbo.tKunde WHERE cKundenNr LIKE 'N-n%'"),
            std::to_string(n) + " N-n " + std::to_string(n));
  EXPECT_EQ(s->cell("SELECT length(cKundenNr) || ' ' || length(cExterneAuftragsnummer) FROM Verkauf.tAuftrag "
                    "WHERE cKundenNr LIKE 'N-n%'"),
            std::to_string(n) + " " + std::to_string(n));
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftragAdresse WHERE length(cFirma) = " + std::to_string(n)),
            "1");  // the billing address
  // The customer number, the order number and the company, each cut.
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", "...[" + std::to_string(n) + " bytes]"), 3);
  EXPECT_LT(s->server.readFile("logs/orders.log").size(), 64u * 1024);
}

}  // namespace
