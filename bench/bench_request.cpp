// Our own work for one keep-alive request, without the wire: GET /v1/client?authCode=1 through
// handleRequest (routing, the identity copy, the pairing reply and its JSON text, the masking,
// the console line and the request-log line), and the parts of it on their own. The connection
// has no TLS engine, so nothing is encrypted or sent; bench/wire.sh measures the whole server
// against nginx. The console goes to /dev/null and the request log to a temporary file.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "log_sinks.h"
#include "http/connection.h"
#include "http/http_server.h"
#include "http/response.h"
#include "http/router.h"
#include "service/log.h"
#include "sync/pairing.h"

using namespace pos;

namespace {

// The identity start-up builds from the default settings.
nlohmann::json defaultIdentity() {
  return {
      {"authToken", "3f2a9c1e-7b44-4d0e-9a61-5c2b8e7d1f90"},
      {"certificateFingerprint", "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678"},
      {"certificateSerialNumber", "0123456789ABCDEF0123456789ABCDEF"},
      {"serverFingerprint",
       "01-23-45-67-89-AB-CD-EF-01-23-45-67-89-AB-CD-EF-01-23-45-67-89-AB-CD-EF-01-23-45-67-89-AB-CD-EF"},
      {"mandantId", "1"},
      {"mandantName", "Qv-Standard"},
      {"mandantDatabase", "quorvane"},
  };
}

// The transport's record as the wiring fills it, with the pairing route.
struct Setup {
  HttpServer http;
  LogFile requestLog;
  PairingState pairing;

  Setup() {
    http.identity = defaultIdentity();
    http.router.add("GET", "/v1/client",
                    [this](const Request& request, Response& response, RouteContext& context) {
                      handleClient(pairing, request, response, context);
                    });
    openRequestLog(requestLog, bench::logDir() + "/requests.log");
    http.requestLog = &requestLog;
  }
};

Setup& setup() {
  static Setup once;
  return once;
}

// The connection's state as the parser leaves it for a complete request.
void prepare(ClientConnection& conn) {
  conn.request = Request{};
  conn.request.method = "GET";
  conn.request.path = "/v1/client";
  conn.request.query = "authCode=1";
  conn.response = Response{};
  conn.response.conn = &conn;
}

void BM_HandleRequest(benchmark::State& state) {
  Setup& s = setup();
  bench::QuietStdout quiet;
  ClientConnection conn;
  conn.http = &s.http;
  conn.peerIp = "127.0.0.1";
  size_t n = 0;
  for (auto _ : state) {
    prepare(conn);
    handleRequest(&conn);
    if (++n % 100000 == 0) bench::truncateLogFile(s.requestLog.file);
  }
}
BENCHMARK(BM_HandleRequest);

// The routing and the handler alone: no lines.
void BM_Dispatch(benchmark::State& state) {
  Setup& s = setup();
  ClientConnection conn;
  conn.http = &s.http;
  conn.peerIp = "127.0.0.1";
  for (auto _ : state) {
    prepare(conn);
    s.http.router.dispatch(conn, s.http.identity);
  }
}
BENCHMARK(BM_Dispatch);

void BM_ShortCodeReplyText(benchmark::State& state) {
  nlohmann::json identity = defaultIdentity();
  PairingState pairing;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buildShortCodeReply(pairing, identity)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}
BENCHMARK(BM_ShortCodeReplyText);

// The short-code reply built as a new object for each reply, beside the kept object above: the
// figure that tells whether keeping it is worth its state.
nlohmann::json identityValue(const nlohmann::json& identity, const char* key) {
  auto found = identity.find(key);
  return found == identity.end() ? nlohmann::json("") : *found;
}

nlohmann::json freshShortCodeReply(const nlohmann::json& identity) {
  return {
      {"authCode", nullptr},
      {"authToken", nullptr},
      {"certificateFingerprint", identityValue(identity, "certificateFingerprint")},
      {"certificateSerialNumber", identityValue(identity, "certificateSerialNumber")},
      {"mandantDatabase", nullptr},
      {"mandantId", identityValue(identity, "mandantId")},
      {"mandantName", nullptr},
      {"name", nullptr},
      {"serverFingerprint", identityValue(identity, "serverFingerprint")},
      {"serverTimestamp", currentTimestamp()},
  };
}

void BM_ShortCodeReplyTextFresh(benchmark::State& state) {
  nlohmann::json identity = defaultIdentity();
  PairingState pairing;
  nlohmann::json fresh = freshShortCodeReply(identity);
  nlohmann::json kept = buildShortCodeReply(pairing, identity);
  fresh.erase("serverTimestamp");
  kept.erase("serverTimestamp");
  if (fresh != kept) {
    state.SkipWithError("the fresh reply differs from the kept one");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(freshShortCodeReply(identity).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}
BENCHMARK(BM_ShortCodeReplyTextFresh);

void BM_IdentityCopy(benchmark::State& state) {
  nlohmann::json identity = defaultIdentity();
  for (auto _ : state) {
    nlohmann::json copy = identity;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_IdentityCopy);

void BM_MaskReply(benchmark::State& state) {
  PairingState pairing;
  std::string body = buildShortCodeReply(pairing, defaultIdentity()).dump();
  for (auto _ : state) benchmark::DoNotOptimize(maskBodySecrets(body));
}
BENCHMARK(BM_MaskReply);

}  // namespace

BENCHMARK_MAIN();
