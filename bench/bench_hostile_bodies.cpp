// What one hostile POST /v1/order body costs the real server: a table of bodies at the
// transport's 32 MiB limit (many tiny elements, long strings, many keys, deep but allowed
// nesting, each inside and outside a batch), sent one after the other, each to a fresh server
// process over TLS against the stand-in ERP (one ERP for all, so each case that books has POS ids
// of its own). For each body it prints the
// reply, the time until the reply arrived, the longest wait of another client that asks for
// GET /v1/init in a loop meanwhile (BENCH_PROBE_PATH asks another path), how far the body raised the server's peak RSS (VmHWM of
// /proc/PID/status minus VmRSS before the body), and how much the request and order logs grew.
//
// Usage: bench_hostile_bodies [case-name-substring]
// BENCH_BODY_MIB sets a smaller body size (default 32) and BENCH_SERVER_BINARY another server
// binary, so that an older build can be measured beside this one on bodies it survives.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "orders/order_endpoint.h"

using namespace pos;

namespace {

using bench::msSince;
using Clock = std::chrono::steady_clock;

size_t bodySize() {
  const char* mib = std::getenv("BENCH_BODY_MIB");
  size_t n = mib ? std::strtoul(mib, nullptr, 10) : 0;
  return (n > 0 && n <= 32 ? n : 32) * 1024 * 1024;
}

const size_t kBodyLimit = bodySize();

std::string probePath() {
  const char* path = std::getenv("BENCH_PROBE_PATH");
  return path && *path ? path : "/v1/init";
}

void seed(const erp::TestErp& erp) {
  bench::seedOrderMasterData(erp, "AU-");
  erp.exec("INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (1, 'SKU-1')");
}

// head, then elements separated by commas as long as the body stays within the limit, then tail.
std::string fill(const std::string& head, const std::function<std::string(size_t)>& element,
                 const std::string& tail) {
  std::string body = head;
  body.reserve(kBodyLimit);
  for (size_t i = 0;; i++) {
    std::string next = element(i);
    if (body.size() + next.size() + 1 + tail.size() > kBodyLimit) break;
    if (i) body += ',';
    body += next;
  }
  return body + tail;
}

std::string repeat(const std::string& head, const std::string& element, const std::string& tail) {
  return fill(head, [&](size_t) { return element; }, tail);
}

std::string repeatN(const std::string& element, size_t n) {
  std::string text;
  text.reserve(n * (element.size() + 1));
  for (size_t i = 0; i < n; i++) {
    if (i) text += ',';
    text += element;
  }
  return text;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string key(size_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "\"k%08zu\":0", i);
  return buf;
}

// Five base-36 digits: keys of ten bytes with their quotes, colon and comma.
std::string base36(size_t i) {
  std::string text(5, '0');
  for (size_t k = 5; k-- > 0; i /= 36) text[k] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  return text;
}

struct Case {
  const char* name;
  std::function<std::string()> body;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"normal order (peer)",
       [] {
         return std::string(R"({"orders":[{"externalId":"1","orderItems":[{"sku":"SKU-1","quantity":2,)"
                            R"("priceGross":2.38}],"payments":[{"amount":4.76}],"settings":{"deliver":true}}]})");
       }},
      {"tiny elements in the batch", [] { return repeat("{\"orders\":[", "1", "]}"); }},
      {"tiny elements, no batch", [] { return repeat("{\"orders\":[],\"x\":[", "1", "]}"); }},
      {"tiny objects in one order", [] { return repeat("{\"orders\":[{\"externalId\":\"t\",\"x\":[", "{}", "]}]}"); }},
      {"tiny arrays, no batch", [] { return repeat("[", "[]", "]"); }},
      {"one long string in an order",
       [] {
         std::string tail = "\",\"settings\":{\"deliver\":false}}]}";
         std::string head = "{\"orders\":[{\"externalId\":\"";
         return head + std::string(kBodyLimit - head.size() - tail.size(), 'a') + tail;
       }},
      {"long strings, no batch", [] { return repeat("[", "\"" + std::string(1 << 20, 'a') + "\"", "]"); }},
      {"many keys in one order", [] { return fill("{\"orders\":[{", key, "}]}"); }},
      // Orders of a million values each (the order, its "x" and the elements of "x"), one after
      // the other: over the limit of values per order. Then the largest orders still built.
      {"orders of 1M values: tiny objects",
       [] {
         std::string order = "{\"x\":[" + repeatN("{}", 999998) + "]}";
         return fill("{\"orders\":[", [&](size_t) { return order; }, "]}");
       }},
      {"orders of 1M values: many keys",
       [] {
         std::string order = "{";
         for (size_t i = 0; i < 999999; i++) {
           if (i) order += ',';
           order += key(i);
         }
         order += "}";
         return fill("{\"orders\":[", [&](size_t) { return order; }, "]}");
       }},
      {"orders at the value limit: keys",
       [] {
         std::string order = "{";
         for (size_t i = 0; i + 1 < kMaxOrderValues; i++) {
           if (i) order += ',';
           order += key(i);
         }
         order += "}";
         return fill("{\"orders\":[", [&](size_t) { return order; }, "]}");
       }},
      {"one order at the value limit, long texts",
       [] {
         // Values of 300 bytes each, as many as an order may hold within the body.
         std::string head = R"({"orders":[{"externalId":"401","settings":{"deliver":false},"x":[)";
         std::string value = "\"" + std::string(298, 'v') + "\"";
         size_t n = std::min(kMaxOrderValues - 5, (kBodyLimit - head.size() - 8) / (value.size() + 1));
         return head + repeatN(value, n) + "]}]}";
       }},
      {"many keys, no batch", [] { return fill("{", key, "}"); }},
      // Addresses as large as an order may hold, read by a customer that is created and by the
      // address rows; and a customer number as long as the body allows.
      {"1M keys in a billing address",
       [] {
         std::string address;
         for (size_t i = 0; i < 999990; i++) {
           if (i) address += ',';
           address += key(i).substr(0, 12) + "\"" + std::string(17, 'a') + "\"";
         }
         return R"({"orders":[{"externalId":"101","customerNumber":"C-1","billingAddress":{)" + address +
                R"(},"settings":{"deliver":false}}]})";
       }},
      {"3 orders of 1M address keys",
       [] {
         std::string orders;
         for (int o = 1; o <= 3; o++) {
           std::string address;
           for (size_t i = 0; i < 999990; i++) {
             if (i) address += ',';
             address += "\"" + base36(i) + "\":0";
           }
           if (o > 1) orders += ',';
           orders += R"({"externalId":"20)" + std::to_string(o) + R"(","customerNumber":"C-)" + std::to_string(o) +
                     R"(","billingAddress":{)" + address + R"(},"shippingAddress":{"city":"Berlin"}})";
         }
         return "{\"orders\":[" + orders + "]}";
       }},
      {"32 MiB customerNumber",
       [] {
         std::string tail = "\",\"settings\":{\"deliver\":false}}]}";
         std::string head = "{\"orders\":[{\"externalId\":\"301\",\"customerNumber\":\"";
         return head + std::string(kBodyLimit - head.size() - tail.size(), 'c') + tail;
       }},
      {"deep nesting (255) in one order", [] { return repeat("{\"orders\":[{\"x\":[", nested(251), "]}]}"); }},
      {"deep nesting (256), no batch", [] { return repeat("[", nested(255), "]"); }},
      {"10000 failing orders, 3 KiB ids",
       [] {
         std::string id(kBodyLimit / 10000 - 40, 'i');
         std::string body = "{\"orders\":[";
         for (int i = 0; i < 10000; i++) {
           body += (i ? ",{\"externalId\":\"" : "{\"externalId\":\"") + id + "\",\"creationDate\":5}";
         }
         return body + "]}";
       }},
      {"too deep: body/2 levels", [] { return std::string(kBodyLimit / 2, '[') + std::string(kBodyLimit / 2, ']'); }},
      {"not JSON: only brackets", [] { return std::string(kBodyLimit, '['); }},
  };
  return all;
}

bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void settle(support::ServerProcess& server) { support::waitForEarlierRequestLines(server, 60000); }

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  erp::TestErp erp = erp::createTestErp();
  seed(erp);
  printf("server %s\n", std::getenv("BENCH_SERVER_BINARY") ? std::getenv("BENCH_SERVER_BINARY") : "of this build");
  printf("%-34s %6s %6s %10s %9s %9s %8s %9s %11s %11s\n", "body", "MiB", "status", "reply B", "reply ms",
         "wait ms", "idle ms", "peak +MB", "reqlog +B", "orderlog +B");

  for (const Case& c : cases()) {
    if (only && std::string(c.name).find(only) == std::string::npos) continue;
    std::string body = c.body();
    support::ServerProcess server;
    support::ServerOptions options;
    options.env = erp.env();
    if (const char* binary = std::getenv("BENCH_SERVER_BINARY")) options.binary = binary;
    if (!server.start(options)) {
      fprintf(stderr, "server did not start:\n%s\n", server.output().c_str());
      return 1;
    }
    const std::string requestLog = server.dir + "/logs/requests.log";
    const std::string orderLog = server.dir + "/logs/orders.log";

    // The probing client's round trip while nothing else runs: the peer of its waits.
    support::TlsClient probe;
    if (!probe.connect(server.port)) return 1;
    double idleMs = 1e9;
    for (int i = 0; i < 100; i++) {
      Clock::time_point start = Clock::now();
      probe.get(probePath());
      idleMs = std::min(idleMs, msSince(start));
    }
    settle(server);
    long rssBeforeKb = support::procStatusKb(server.pid, "VmRSS:");
    if (!resetPeak(server.pid)) fprintf(stderr, "cannot reset VmHWM\n");
    long requestLogBefore = fileSize(requestLog), orderLogBefore = fileSize(orderLog);

    std::atomic<bool> stop{false};
    double longestWaitMs = 0;
    std::thread prober([&] {
      while (!stop) {
        Clock::time_point start = Clock::now();
        support::HttpReply reply = probe.get(probePath(), 120000);
        longestWaitMs = std::max(longestWaitMs, msSince(start));
        if (reply.status != 200) break;
        usleep(1000);
      }
    });

    support::TlsClient client;
    support::HttpReply reply;
    Clock::time_point start = Clock::now();
    double replyMs = -1;
    if (client.connect(server.port)) {
      reply = client.post("/v1/order", body, 600000);
      replyMs = msSince(start);
    }
    settle(server);
    stop = true;
    prober.join();
    long peakKb = support::procStatusKb(server.pid, "VmHWM:");

    printf("%-34s %6.2f %6d %10zu %9.0f %9.0f %8.3f %9.1f %11ld %11ld\n", c.name, body.size() / 1048576.0,
           reply.status, reply.body.size(), replyMs, longestWaitMs, idleMs, (peakKb - rssBeforeKb) / 1024.0,
           fileSize(requestLog) - requestLogBefore, fileSize(orderLog) - orderLogBefore);
    fflush(stdout);
    if (server.stop(SIGTERM) != 0) {
      fprintf(stderr, "server did not stop cleanly:\n%s\n", server.stderrText().substr(0, 2000).c_str());
      return 1;
    }
  }
  printf("\nwait ms: the longest round trip of a client asking for %s in a loop while the body was sent "
         "and answered; idle ms: its round trip before. The logs grow by the probe's lines too.\n",
         probePath().c_str());
  return 0;
}
