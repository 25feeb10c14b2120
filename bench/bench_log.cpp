// The per-request log lines: one console line and one request-log line, each flushed at once.
//
// The console goes to /dev/null and the logs to files in a temporary directory, so the figures
// are the cost of formatting and of the write calls, not of a terminal. BM_StdioRequestLine is
// the peer: the same request-log line written the plain stdio way (time formatted per line,
// fprintf, fflush), measured in the same run.

#include <cstdio>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "log_sinks.h"
#include "service/log.h"

namespace {

const std::string kBody = R"({"product_count":1234,"category_count":56,"customer_group_count":3})";

void BM_ConsoleRequestLine(benchmark::State& state) {
  bench::QuietStdout quiet;
  std::string uri = "/v1/init?lastChangedProduct=0";
  for (auto _ : state) {
    logMessage(INFO, "%s %s %s %d %dms [%zu bytes] %.*s", "127.0.0.1", "GET", uri.c_str(), 200, 0,
               kBody.size(), static_cast<int>(kBody.size()), kBody.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRequestLine);

void BM_RequestLogLine(benchmark::State& state) {
  LogFile log;
  openRequestLog(log, bench::logDir() + "/requests.log");
  int64_t n = 0;
  for (auto _ : state) {
    writeRequestLog(log, "127.0.0.1", "GET", "/v1/init?lastChangedProduct=0", 200, 0, kBody);
    if ((++n & 0xffff) == 0) bench::truncateLogFile(log.file);
  }
  closeRequestLog(log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestLogLine);

void BM_StdioRequestLine(benchmark::State& state) {
  FILE* file = fopen((bench::logDir() + "/stdio.log").c_str(), "a");
  int64_t n = 0;
  for (auto _ : state) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string time(stamp);
    fprintf(file, "%s %s %s %s %d %dms %s\n", time.c_str(), "127.0.0.1", "GET",
            "/v1/init?lastChangedProduct=0", 200, 0, kBody.c_str());
    fflush(file);
    if ((++n & 0xffff) == 0) bench::truncateLogFile(file);
  }
  fclose(file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioRequestLine);

void BM_OrderLogLine(benchmark::State& state) {
  LogFile log;
  openOrderLog(log, bench::logDir() + "/orders.log");
  std::string order = R"({"externalId":"4711","orderItems":[{"quantity":2,"sku":"SKU-TEE"}]})";
  int64_t n = 0;
  for (auto _ : state) {
    writeOrderLog(log, order, "4711");
    if ((++n & 0xffff) == 0) bench::truncateLogFile(log.file);
  }
  closeOrderLog(log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderLogLine);

// A product-page body of 1.7 MB without a secret member, as the request callback masks it.
void BM_MaskProductPage(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < 1700000; i++) {
    if (i) body += ',';
    body += R"({"id":)" + std::to_string(100000 + i) +
            R"(,"name":"Product with a longer name","sku":"SKU-)" + std::to_string(i) +
            R"(","price":12.49,"tax_rate":19.0,"image":"9f2c4e1a7b3d5f608192a3b4c5d6e7f8"})";
  }
  body += "]";
  for (auto _ : state) benchmark::DoNotOptimize(maskBodySecrets(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MaskProductPage)->Unit(benchmark::kMicrosecond);

// A body that does hold secrets still takes the full scan.
void BM_MaskPairingReply(benchmark::State& state) {
  std::string body = R"({"authToken":"abcdefghijklmnopqrstuvwxyz012345","certificateFingerprint":"AB:CD:EF",)"
                     R"("mandantId":"1","mandantName":"Qv \"Nord\"","serverTimestamp":"2024-03-05 14:07:09"})";
  for (auto _ : state) benchmark::DoNotOptimize(maskBodySecrets(body));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskPairingReply);

}  // namespace

BENCHMARK_MAIN();
