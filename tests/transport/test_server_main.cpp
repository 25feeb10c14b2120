// The server with a few extra routes, a settable connection timeout, linger times, bounds of
// unsent replies and of bodies, a settable shutdown write limit and a settable reconnect
// interval, for tests that need a reply of raw bytes or without a body, a failing or waiting
// handler, a large tree, a short timer, a small bound, a short shutdown or a database that comes
// back at once (the shipped binary waits 30 s between two connect attempts of a slot). The
// shipped binary has none of this: this main builds the server record and runs the shipped wiring.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "http/http_server.h"
#include "http/response.h"
#include "http/router.h"
#include "server.h"
#include "service/log.h"
#include "sync/pairing.h"

using namespace pos;

namespace {

// Everything the parser delivered, so a test can compare requests byte for byte.
void echoRequest(const Request& request, Response& response, RouteContext& context) {
  sendJson(response, 200,
           {{"method", request.method},
            {"path", request.path},
            {"query", request.query},
            {"uri", context.uri},
            {"headers", request.headers},
            {"body", std::string(request.body.begin(), request.body.end())}});
}

// GET /test/bytes?n=N&type=T: N bytes 0, 1, 2, ... (mod 256) with content type T.
void sendTestBytes(const Request& request, Response& response, RouteContext&) {
  std::vector<uint8_t> bytes(std::strtoul(queryParam(request, "n", "0").c_str(), nullptr, 10));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  sendBytes(response, 200, bytes, queryParam(request, "type", "application/octet-stream"));
}

// GET /test/empty?status=N: a reply without a body.
void sendTestEmpty(const Request& request, Response& response, RouteContext&) {
  sendBytes(response, std::atoi(queryParam(request, "status", "200").c_str()), {}, "");
}

void throwAfter(const Request& request, Response& response, RouteContext&) {
  if (queryParam(request, "sendFirst", "") == "1") sendJson(response, 200, {{"sent", true}});
  throw std::runtime_error("test failure");
}

// POST /test/tree: the body parsed as JSON, answered with the number of its top-level members,
// as a handler that builds a large tree from a large body does.
void countMembers(const Request& request, Response& response, RouteContext&) {
  nlohmann::json tree = nlohmann::json::parse(request.body.begin(), request.body.end());
  sendJson(response, 200, {{"members", tree.size()}});
}

void sendTwice(const Request&, Response& response, RouteContext&) {
  sendJson(response, 400, {{"first", 1}});
  sendJson(response, 200, {{"second", 2}});
}

// Holds the loop, as a slow database call would, until the file "release" appears in the
// working directory (or ten seconds pass).
void waitForRelease(const Request&, Response& response, RouteContext&) {
  logMessage(LogLevel::INFO, "test handler waiting");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists("release") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<uint8_t> bytes(100000, 'x');
  sendBytes(response, 200, bytes, "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  Server server;
  HttpLimits& limits = server.http.limits;
  if (const char* timeout = std::getenv("POS_TEST_CONNECTION_TIMEOUT_MS")) {
    limits.connectionTimeoutMs = std::strtoull(timeout, nullptr, 10);
  }
  if (const char* window = std::getenv("POS_TEST_PAIRING_WINDOW_MS")) {
    server.pairing.wrongCodeWindowMs = std::strtoll(window, nullptr, 10);
  }
  if (const char* limit = std::getenv("POS_TEST_UNSENT_REPLY_LIMIT")) {
    limits.unsentReplyLimit = std::strtoull(limit, nullptr, 10);
  }
  if (const char* ms = std::getenv("POS_TEST_SHUTDOWN_WRITE_MS")) {
    limits.shutdownWriteLimitMs = std::strtoull(ms, nullptr, 10);
  }
  if (const char* linger = std::getenv("POS_TEST_LINGER_MS")) {  // "quiet,total"
    char* rest = nullptr;
    limits.lingerQuietMs = std::strtoull(linger, &rest, 10);
    limits.lingerTotalMs = std::strtoull(rest + (*rest == ','), nullptr, 10);
  }
  if (const char* budget = std::getenv("POS_TEST_BODY_BUDGET")) {
    limits.requestBodyBudget = std::strtoull(budget, nullptr, 10);
  }
  if (const char* seconds = std::getenv("POS_TEST_RECONNECT_SECONDS")) {
    server.erp.pool.reconnectInterval = std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  }
  Router& router = server.http.router;
  router.add("GET", "/test/echo", echoRequest);
  router.add("POST", "/test/echo", echoRequest);
  router.add("GET", "/test/bytes", sendTestBytes);
  router.add("GET", "/test/empty", sendTestEmpty);
  router.add("GET", "/test/throw", throwAfter);
  router.add("GET", "/test/twice", sendTwice);
  router.add("POST", "/test/tree", countMembers);
  router.add("GET", "/test/wait", waitForRelease);
  return runServer(server, argc, argv);
}
