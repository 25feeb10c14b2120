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

const size_t kMaxOrderTextBytes = 64 * 1024;  // the longest text an order may hold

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

// What posting a body cost the server while another client asked for GET /v1/init in a loop.
struct Posted {
  Reply reply;
  long peakRiseKb = 0;  // the server's peak resident size above its size before
  double longestMs = 0;  // the other client's longest wait
  int probes = 0;
};

Posted postWhileProbing(OrderServer& s, const std::string& body) {
  Posted posted;
  support::TlsClient probe;
  EXPECT_TRUE(probe.connect(s.server.port)) << probe.error;
  EXPECT_EQ(probe.get("/v1/init").status, 200);
  long sizeKb = support::procStatusKb(s.server.pid, "VmRSS:");
  EXPECT_TRUE(resetPeak(s.server.pid));
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) {
      auto started = Clock::now();
      if (probe.get("/v1/init", 30000).status != 200) break;
      posted.longestMs =
          std::max(posted.longestMs, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      posted.probes++;
    }
  });
  posted.reply = s.postRaw(body);
  stop = true;
  prober.join();
  posted.peakRiseKb = support::procStatusKb(s.server.pid, "VmHWM:") - sizeKb;
  return posted;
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

  Posted posted = postWhileProbing(*s, body);
  EXPECT_EQ(posted.reply.status, 200);
  EXPECT_EQ(posted.reply.body, R"([{"externalOrderId":"7001","message":"order holds more than 100000 JSON values",)"
                        R"("status":"ERROR"},{"externalOrderId":"7002","message":"","status":"OK"}])");
  EXPECT_GT(posted.probes, 0);
  EXPECT_LE(posted.peakRiseKb, 256 * 1024);
  RecordProperty("longest_init_ms", static_cast<int>(posted.longestMs));
  RecordProperty("peak_rise_kb", static_cast<int>(posted.peakRiseKb));
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=7001 "), 0);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cKundenNr = 'C-1'"), "0");
  EXPECT_NE(firstDifference(before, snapshot(s->erp)), "");  // the ordinary order is booked
}

// Orders of more than a megabyte are built a turn ahead of their writing: their texts, as long as
// an order's texts may be, reach the ERP whole, the order log cuts them, and the orders around
// them are taken as usual.
TEST_F(OrderLargeBodies, AnOrderOfMegabytesIsBookedWithItsTextsWhole) {
  const size_t n = kMaxOrderTextBytes;
  std::string number(n, 'n'), orderNumber(n, 'o');
  number.replace(0, 2, "N-");
  json large = writingOrder("7102", number);
  large["externalOrderNumber"] = orderNumber;
  large["billingAddress"]["company"] = std::string(n, 'f');
  large["notes"] = json::array();  // read by nobody: it makes the order pass a megabyte
  for (int i = 0; i < 20; i++) large["notes"].push_back(std::string(n, 'x'));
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
  // The customer number, the order number, the company and the notes, each cut.
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", "...[" + std::to_string(n) + " bytes]"), 23);
  EXPECT_LT(s->server.readFile("logs/orders.log").size(), 64u * 1024);
}

// A text longer than an order may hold fails its order before anything is built from it, whether
// it is a value (a customer number of 32 MiB, which would reach the database whole) or a member
// name; the orders beside it are taken, and the server's peak stays within 256 MB.
TEST_F(OrderLargeBodies, AnOrderWithATextPastTheLimitIsRefusedWithinBounds) {
  json key = writingOrder("7202", "N-key");
  key["billingAddress"][std::string(kMaxOrderTextBytes + 1, 'k')] = "x";
  std::string rest = json::array({key, fullOrder("7203")}).dump();
  json huge = writingOrder("7201", "");
  std::string head = R"({"orders":[)" + huge.dump();
  std::string body = head.substr(0, head.find(R"("customerNumber":"")") + 18);
  body.append((32u << 20) - 64 * 1024 - body.size() - rest.size(), 'c');
  body += head.substr(head.find(R"("customerNumber":"")") + 18) + "," + rest.substr(1) + "}";
  ASSERT_TRUE(support::waitForEarlierRequestLines(s->server));

  Posted posted = postWhileProbing(*s, body);
  EXPECT_EQ(posted.reply.status, 200);
  const std::string refused = R"("message":"order holds a text of more than 65536 bytes","status":"ERROR"})";
  EXPECT_EQ(posted.reply.body, R"([{"externalOrderId":"7201",)" + refused + R"(,{"externalOrderId":"7202",)" +
                                   refused + R"(,{"externalOrderId":"7203","message":"","status":"OK"}])");
  EXPECT_LE(posted.peakRiseKb, 256 * 1024);
  RecordProperty("longest_init_ms", static_cast<int>(posted.longestMs));
  RecordProperty("peak_rise_kb", static_cast<int>(posted.peakRiseKb));
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=7201 "), 0);
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=7202 "), 0);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cKundenNr LIKE 'cc%' OR cKundenNr = 'N-key'"), "0");
}

}  // namespace
