/*
 * Looks up the handler for a completed request by its exact method and path, runs it and logs the
 * outcome. handleRequest times the guarded dispatch, then reads status and body back from the
 * connection's response, which the parser clears once this callback returns. Secrets are masked
 * before the URI or body reaches a log.
 */
#include "http/router.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "http/connection.h"
#include "http/response.h"
#include "service/log.h"
#include "sync/pairing.h"

Router router;
nlohmann::json serverIdentity;

namespace {

const size_t kConsoleBodyPreview = 220;
const std::string kNotFoundText = "No HTTP resource was found that matches the request URI '";

// A bare trailing "?" is lost: "/v1/a?" has an empty query and gives "/v1/a".
std::string requestUri(const Request& request) {
  return request.query.empty() ? request.path : request.path + "?" + request.query;
}

// Runs the handler; an exception it throws ends here, answered with 500 if nothing was sent.
void dispatchGuarded(ClientConnection* conn) {
  const char* failure = nullptr;
  std::string what;
  try {
    router.dispatch(*conn, &pairingState, serverIdentity);
  } catch (const std::exception& e) {
    // Copied because the exception and its text are gone once the catch block ends.
    what = e.what();
    failure = what.c_str();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure) return;
  logMessage(ERROR, "handler failed: %s", failure);
  // If the handler had already replied, this does nothing and the first status stays.
  sendJson(conn->response, 500, {{"Message", "An error has occurred."}});
}

}  // namespace

void Router::add(const std::string& method, const std::string& path, RouteHandler handler) {
  // Adding the same method and path again replaces the earlier handler.
  routes[method + " " + path] = std::move(handler);
}

void Router::dispatch(ClientConnection& conn, PairingState* pairing,
                      const nlohmann::json& identity) {
  const Request& request = conn.request;
  std::string uri = requestUri(request);
  // The query takes no part: "GET /v1/a?id=3" looks up "GET /v1/a". A known path with another
  // method also gets 404.
  auto found = routes.find(request.method + " " + request.path);
  if (found == routes.end()) {
    sendJson(conn.response, 404, {{"Message", kNotFoundText + uri + "'."}});
    return;
  }
  RouteContext context{request.path, uri, pairing, identity};
  found->second(request, conn.response, context);
}

void handleRequest(ClientConnection* conn) {
  auto started = std::chrono::steady_clock::now();
  dispatchGuarded(conn);
  auto finished = std::chrono::steady_clock::now();
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());

  const Request& request = conn->request;
  const Response& response = conn->response;
  std::string uri = maskUriSecrets(requestUri(request));
  // The logged body: the reply's own text unless masking changes something, so a large page is
  // not copied for its lines.
  static const std::string kNoBody;
  std::string masked;
  const std::string* body = &kNoBody;
  // Other statuses are logged with an empty body but their real size.
  if (response.status == 200) {
    body = &response.body;
    if (bodyMayHoldSecrets(response.body)) body = &(masked = maskBodySecrets(response.body));
  }
  const char* preview = nullptr;
  if (response.status == 200 && !response.body.empty()) preview = body->c_str();
  // The size is the unmasked one; the preview length follows the masked text, so 90 bytes give 90
  // and 5000 give 220.
  logRequestLine(conn->peerIp, request.method, uri, response.status, ms, response.body.size(),
                 preview, std::min(body->size(), kConsoleBodyPreview));
  writeRequestLog(requestLog, conn->peerIp, request.method, uri, response.status, ms, *body);
}
