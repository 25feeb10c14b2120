// Raw bytes through the request path: the parser, fed in pieces, then the router with the
// pairing handshake, the one handler that needs no database, and the request log. Unknown
// routes get the 404 reply.
//
// Input: the first byte seeds the piece lengths (1 to 64 bytes each); the rest is the stream
// a client sent after the TLS handshake.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_identity.h"
#include "http/connection.h"
#include "http/http_server.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "service/log.h"
#include "sync/pairing.h"

using namespace pos;

namespace {

const char* const kPairingCode = "Q7X9K2";
const char* const kToken = "fuzz-token";

HttpServer transport;
LogFile requestLog;
std::optional<PairingState> pairing;  // made anew for each input

void check(bool condition) {
  if (!condition) abort();
}

// What the request log gets of a URI carries no authCode value in its query but the mask.
void checkMaskedUri(const std::string& uri) {
  const std::string masked = maskUriSecrets(uri);
  const std::string key = "authCode=";
  size_t query = masked.find('?');
  if (query == std::string::npos) return;
  for (size_t at = masked.find(key, query); at != std::string::npos;
       at = masked.find(key, at + 1)) {
    size_t start = at + key.size();
    std::string value = masked.substr(start, masked.find('&', start) - start);
    check(value.empty() || value == maskSecretValue(value));
  }
}

// Every complete request leaves with a reply written, and its log line holds no secret.
void serve(ClientConnection* conn) {
  handleRequest(conn);
  const Response& response = conn->response;
  check(response.sent);
  const Request& request = conn->request;
  checkMaskedUri(request.query.empty() ? request.path : request.path + "?" + request.query);
  if (response.status == 200) {
    std::string logged = maskBodySecrets(response.body);
    check(logged.find(kPairingCode) == std::string::npos);
    check(logged.find(kToken) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transport.identity = fuzzIdentity(kToken);
  transport.router.add("GET", "/v1/client",
                       [](const Request& request, Response& response, RouteContext& context) {
                         handleClient(*pairing, request, response, context);
                       });
  transport.router.add("GET", "/v1/throws", [](const Request&, Response&, RouteContext&) {
    throw std::runtime_error("handler failure");
  });
  transport.requestCallback = serve;
  openRequestLog(requestLog, "/dev/null");
  transport.requestLog = &requestLog;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pairing.emplace();
  pairing->addPending(kPairingCode, "ZARN-POS");

  ClientConnection conn;  // no socket, timer or TLS engine: replies are recorded, not sent
  conn.http = &transport;
  conn.peerIp = "192.0.2.7";
  initRequestParser(&conn);

  uint32_t state = data[0] * 2654435761u + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  while (left > 0) {
    state = state * 1103515245u + 12345u;
    size_t piece = std::min<size_t>(left, 1 + (state >> 16) % 64);
    llhttp_errno_t result = parseRequestBytes(&conn, bytes, piece);
    if (result != HPE_OK) break;  // the connection would end here
    bytes += piece;
    left -= piece;
  }
  return 0;
}
