// Orders per second through the real server over TLS against the stand-in ERP: batches of 100
// orders of 5 items each, every order with a payment and delivered through the picklists. The
// total measures this server and the stand-in (SQLite), not SQL Server; beside it stand the
// server's CPU time per order, the time spent inside the stand-in driver's calls (it counts them
// itself) and their difference, the cost of our own code per order.
//
// BM_OrdersAsErpGrows posts 10 batches of 1,000 orders (each a new named customer, two positions,
// one payment) into one ERP and prints the time per order of each batch: an order must cost the
// same in an ERP that already holds 9,000 orders as in a young one. BENCH_SERVER_CPU pins the
// server to that CPU.

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

using nlohmann::json;

const int kOrdersPerBatch = 100;
const int kItemsPerOrder = 5;

void seed(const erp::TestErp& erp) {
  bench::seedOrderMasterData(erp, "AU-<J>-");
  for (int i = 1; i <= kItemsPerOrder; i++) {
    erp.exec("INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (" + std::to_string(i) + ", 'SKU-" +
             std::to_string(i) + "')");
  }
}

// CPU time of all threads of a process in seconds, from the scheduler's nanosecond counts.
double processCpuSeconds(pid_t pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// CPU cost of one read of the thread's CPU clock in this process, in nanoseconds.
double clockReadNs() {
  const int reads = 200000;
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  double start = static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  for (int i = 0; i < reads; i++) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  double end = static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  return (end - start) / reads;
}

std::string batchBody(int& nextId) {
  json orders = json::array();
  for (int o = 0; o < kOrdersPerBatch; o++) {
    json items = json::array();
    for (int i = 1; i <= kItemsPerOrder; i++) {
      items.push_back({{"externalId", std::to_string(i)}, {"sku", "SKU-" + std::to_string(i)},
                       {"quantity", i}, {"priceGross", 2.38 * i}, {"vat", 19}});
    }
    orders.push_back({{"externalId", std::to_string(nextId++)},
                      {"creationDate", "2025-07-09 10:15:00"},
                      {"orderItems", items},
                      {"payments", json::array({{{"paymentMethodName", "Bar"}, {"amount", 35.70}}})}});
  }
  return json{{"orders", orders}}.dump();
}

void BM_OrderBatch(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  seed(erp);
  support::ServerProcess server;
  support::TlsClient client;
  if (!bench::startServerAndConnect(state, erp, server, client)) return;
  int nextId = 1;
  double serverCpu = 0;
  int64_t driverNs = 0, driverCalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = batchBody(nextId);
    double cpuBefore = processCpuSeconds(server.pid);
    erp::TestErp::DriverTime driverBefore = erp.driverTime();
    state.ResumeTiming();
    support::HttpReply reply = client.post("/v1/order", body, 600000);
    state.PauseTiming();
    serverCpu += processCpuSeconds(server.pid) - cpuBefore;
    erp::TestErp::DriverTime driverAfter = erp.driverTime();
    driverNs += driverAfter.ns - driverBefore.ns;
    driverCalls += driverAfter.calls - driverBefore.calls;
    state.ResumeTiming();
    if (reply.status != 200 || reply.body.find("ERROR") != std::string::npos) {
      state.SkipWithError(("batch failed: " + reply.body.substr(0, 200)).c_str());
      break;
    }
  }
  double orders = static_cast<double>(state.iterations() * kOrdersPerBatch);
  // Each timed call reads the clock twice; about one read's cost falls outside the span.
  double standIn = (static_cast<double>(driverNs) + static_cast<double>(driverCalls) * clockReadNs()) / 1e9;
  state.counters["server_cpu_ms/order"] = serverCpu * 1000 / orders;
  state.counters["standin_ms/order"] = standIn * 1000 / orders;
  state.counters["our_code_ms/order"] = (serverCpu - standIn) * 1000 / orders;
  state.counters["our_code/server_cpu"] = serverCpu > 0 ? (serverCpu - standIn) / serverCpu : 0;
  state.SetItemsProcessed(state.iterations() * kOrdersPerBatch);
  state.counters["orders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOrdersPerBatch), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OrderBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

const int kGrowthBatches = 10;
const int kGrowthOrdersPerBatch = 1000;

// Every thread of the process on one CPU.
void pinProcess(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
  }
}

// Orders as a shop's POS sends them: each by a customer the ERP does not know yet, with a
// billing address, two positions and one cash payment.
std::string growthBatchBody(int& nextId) {
  json orders = json::array();
  for (int o = 0; o < kGrowthOrdersPerBatch; o++) {
    std::string id = std::to_string(nextId++);
    json items = json::array();
    for (int i = 1; i <= 2; i++) {
      items.push_back({{"externalId", std::to_string(i)}, {"sku", "SKU-" + std::to_string(i)},
                       {"quantity", i}, {"priceGross", 2.38 * i}, {"vat", 19}});
    }
    orders.push_back({{"externalId", id},
                      {"creationDate", "2025-07-09 10:15:00"},
                      {"customerNumber", "POS-" + id},
                      {"billingAddress", {{"firstName", "Erika"}, {"lastName", "Kunde " + id},
                                          {"street", "Hauptstr. 1"}, {"zipCode", "10115"},
                                          {"city", "Berlin"}, {"countryIso", "DE"}}},
                      {"orderItems", items},
                      {"payments", json::array({{{"paymentMethodName", "Bar"}, {"amount", 7.14}}})}});
  }
  return json{{"orders", orders}}.dump();
}

void BM_OrdersAsErpGrows(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  seed(erp);
  support::ServerProcess server;
  support::TlsClient client;
  if (!bench::startServerAndConnect(state, erp, server, client)) return;
  if (const char* cpu = std::getenv("BENCH_SERVER_CPU")) pinProcess(server.pid, std::atoi(cpu));
  const double readNs = clockReadNs();
  std::vector<double> msPerOrder;
  for (auto _ : state) {
    int nextId = 1;
    std::printf("%-8s %10s %14s %14s %14s %12s\n", "orders", "ms/order", "server_cpu_ms", "standin_ms",
                "our_code_ms", "our_share");
    for (int b = 0; b < kGrowthBatches; b++) {
      std::string body = growthBatchBody(nextId);
      double cpuBefore = processCpuSeconds(server.pid);
      erp::TestErp::DriverTime driverBefore = erp.driverTime();
      auto start = std::chrono::steady_clock::now();
      support::HttpReply reply = client.post("/v1/order", body, 600000);
      double ms = bench::msSince(start);
      double cpu = processCpuSeconds(server.pid) - cpuBefore;
      erp::TestErp::DriverTime driverAfter = erp.driverTime();
      if (reply.status != 200 || reply.body.find("ERROR") != std::string::npos) {
        state.SkipWithError(("batch failed: " + reply.body.substr(0, 200)).c_str());
        return;
      }
      double standIn = (static_cast<double>(driverAfter.ns - driverBefore.ns) +
                        static_cast<double>(driverAfter.calls - driverBefore.calls) * readNs) / 1e9;
      double n = kGrowthOrdersPerBatch;
      msPerOrder.push_back(ms / n);
      std::printf("%-8d %10.3f %14.3f %14.3f %14.3f %11.0f%%\n", (b + 1) * kGrowthOrdersPerBatch, ms / n,
                  cpu * 1000 / n, standIn * 1000 / n, (cpu - standIn) * 1000 / n,
                  cpu > 0 ? 100 * (cpu - standIn) / cpu : 0);
      std::fflush(stdout);
    }
  }
  state.counters["first_ms/order"] = msPerOrder.front();
  state.counters["second_ms/order"] = msPerOrder[1];
  state.counters["last_ms/order"] = msPerOrder.back();
  state.counters["last/second"] = msPerOrder.back() / msPerOrder[1];
}

BENCHMARK(BM_OrdersAsErpGrows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
