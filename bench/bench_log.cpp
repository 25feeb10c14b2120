// The per-request log lines: one console line and one request-log line, each flushed at once.
//
// The console goes to /dev/null and the logs to files in a temporary directory, so the figures
// are the cost of formatting and of the write calls, not of a terminal. BM_StdioRequestLine is
// the peer: the same request-log line written the plain stdio way (time formatted per line,
// fprintf, fflush), measured in the same run. The ...Before benchmarks are the plain forms of
// the log's own shortcuts, beside them in the same run: the request's console line through
// logMessage, the secret check as two searches, the line time formatted for every line.

#include <cstdio>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "log_sinks.h"
#include "service/log.h"

using namespace pos;

namespace {

const std::string kBody = R"({"product_count":1234,"category_count":56,"customer_group_count":3})";
const std::string kProductsUri = "/v1/products?lastChangedProduct=0&limit=500";

// A product page of about 390 KB as the product list writes it: many short strings and numbers,
// no secret member and no string past the cut.
const std::string& productPage() {
  static const std::string page = [] {
    std::string body = "[";
    for (int i = 0; body.size() < 390000; i++) {
      if (i) body += ',';
      body += R"({"id":")" + std::to_string(100000 + i) + R"(","name":"Bio-Kräutertee Nr. )" +
              std::to_string(i) + R"(","sku":"SKU-)" + std::to_string(i) +
              R"(","barcode":null,"unit":"Stk","price":"12.49","p_price":"0.00","d_price":"0.0",)"
              R"("tax_rate":"19.00","discount":"","category_ids":["12","40"],"sort":"0",)"
              R"("status":"1","quantity":"0","updated_at":"2024-03-05 14:07:09",)"
              R"("prices":[{"customer_group_id":"2","price":"11.90"}],"attributes":[]})";
    }
    return body + "]";
  }();
  return page;
}

// One order of a batch as the order log receives it, with the card payment's authCode.
const std::string kOrder =
    R"({"externalId":"POS-A","creationDate":"2024-03-05 14:07:09","customerNumber":"K-1000",)"
    R"("billingAddress":{"company":"Gruber KG","firstName":"Alois","lastName":"Gruber",)"
    R"("street":"Hauptstr. 1","zipCode":"6020","city":"Innsbruck","countryIso":"at"},)"
    R"("paymentMethodName":"EC-Karte","currencyIso":"EUR","externalOrderNumber":"BON-17",)"
    R"("orderItems":[{"externalId":"1","sku":"SKU-TEE","name":"Tee","quantity":2,)"
    R"("priceGross":5.95,"vat":19},{"externalId":"2","sku":"SKU-CUP","quantity":"1,5",)"
    R"("priceGross":"10,70","vat":"7,0","discountPercent":10}],"payments":[{"paymentMethodName":)"
    R"("EC-Karte","amount":"16,41","authCode":"483920"}]})";

void BM_ConsoleMessage(benchmark::State& state) {
  bench::QuietStdout quiet;
  std::string uri = "/v1/init?lastChangedProduct=0";
  for (auto _ : state) {
    logMessage(LogLevel::INFO, "%s %s %s %d %dms [%zu bytes] %.*s", "127.0.0.1", "GET", uri.c_str(), 200, 0,
               kBody.size(), static_cast<int>(kBody.size()), kBody.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleMessage);

// The console line of an answered product page, with its 220-byte preview.
void BM_ConsoleRequestLine(benchmark::State& state) {
  bench::QuietStdout quiet;
  const std::string& page = productPage();
  ConsoleLine console;
  for (auto _ : state) logRequestLine(console, "127.0.0.1", "GET", kProductsUri, 200, 37, page.size(), page.data(), 220);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRequestLine);

void BM_ConsoleRequestLineBefore(benchmark::State& state) {
  bench::QuietStdout quiet;
  const std::string& page = productPage();
  for (auto _ : state) {
    logMessage(LogLevel::INFO, "%.*s %.*s %.*s %d %dms [%zu bytes] %.*s", 9, "127.0.0.1", 3, "GET",
               static_cast<int>(kProductsUri.size()), kProductsUri.data(), 200, 37, page.size(), 220,
               page.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRequestLineBefore);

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

// The request-log line of an answered product page of 390 KB.
void BM_ProductPageLogLine(benchmark::State& state) {
  LogFile log;
  openRequestLog(log, bench::logDir() + "/pages.log");
  const std::string& page = productPage();
  int64_t n = 0;
  for (auto _ : state) {
    writeRequestLog(log, "127.0.0.1", "GET", kProductsUri, 200, 37, page);
    if ((++n & 0xff) == 0) bench::truncateLogFile(log.file);
  }
  closeRequestLog(log);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ProductPageLogLine)->Unit(benchmark::kMicrosecond);

// All the log work of an answered product page, as the request callback does it: the check for
// secrets, the console line and the request-log line.
void BM_ProductPageLines(benchmark::State& state) {
  bench::QuietStdout quiet;
  LogFile log;
  ConsoleLine console;
  openRequestLog(log, bench::logDir() + "/pages2.log");
  const std::string& page = productPage();
  int64_t n = 0;
  for (auto _ : state) {
    bool secrets = bodyMayHoldSecrets(page);
    benchmark::DoNotOptimize(secrets);
    logRequestLine(console, "127.0.0.1", "GET", kProductsUri, 200, 37, page.size(), page.data(), 220);
    writeRequestLog(log, "127.0.0.1", "GET", kProductsUri, 200, 37, page);
    if ((++n & 0xff) == 0) bench::truncateLogFile(log.file);
  }
  closeRequestLog(log);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ProductPageLines)->Unit(benchmark::kMicrosecond);

void BM_OrderLogLine(benchmark::State& state) {
  LogFile log;
  openOrderLog(log, bench::logDir() + "/orders.log");
  int64_t n = 0;
  for (auto _ : state) {
    writeOrderLog(log, kOrder, "POS-A");
    if ((++n & 0xffff) == 0) bench::truncateLogFile(log.file);
  }
  closeOrderLog(log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderLogLine);

// The request callback's check of a product page for secret member names.
void BM_PageSecretCheck(benchmark::State& state) {
  const std::string& page = productPage();
  for (auto _ : state) benchmark::DoNotOptimize(bodyMayHoldSecrets(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_PageSecretCheck)->Unit(benchmark::kMicrosecond);

void BM_PageSecretCheckBefore(benchmark::State& state) {
  const std::string& page = productPage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(page.find("authToken\"") != std::string::npos ||
                             page.find("authCode\"") != std::string::npos);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_PageSecretCheckBefore)->Unit(benchmark::kMicrosecond);

// The local time as currentTimestamp gives it, formatted for each call (a log file keeps its
// line time for the second, BM_RequestLogLine).
void BM_LineTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(currentTimestamp());
}
BENCHMARK(BM_LineTime);

void BM_LineTimeBefore(benchmark::State& state) {
  for (auto _ : state) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    std::string stamp(text, strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
    benchmark::DoNotOptimize(stamp);
  }
}
BENCHMARK(BM_LineTimeBefore);

// A product page without a secret member, as the request callback masks it.
void BM_MaskProductPage(benchmark::State& state) {
  const std::string& page = productPage();
  for (auto _ : state) benchmark::DoNotOptimize(maskBodySecrets(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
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
