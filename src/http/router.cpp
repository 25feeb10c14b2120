#include "http/router.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "http/connection.h"
#include "http/http_server.h"
#include "http/response.h"
#include "service/log.h"

namespace pos {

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
    conn->http->router.dispatch(*conn, conn->http->identity);
  } catch (const std::exception& e) {
    what = e.what();
    failure = what.c_str();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure) return;
  logMessage(LogLevel::ERROR, "handler failed: %s", failure);
  sendJson(conn->response, 500, {{"Message", "An error has occurred."}});
}

}  // namespace

void Router::add(const std::string& method, const std::string& path, RouteHandler handler) {
  // Adding the same method and path again replaces the earlier handler.
  routes[method + " " + path] = std::move(handler);
}

void Router::dispatch(ClientConnection& conn, const nlohmann::json& identity) {
  const Request& request = conn.request;
  std::string uri = requestUri(request);
  auto found = routes.find(request.method + " " + request.path);
  if (found == routes.end()) {
    sendJson(conn.response, 404, {{"Message", kNotFoundText + uri + "'."}});
    return;
  }
  RouteContext context{request.path, uri, identity};
  found->second(request, conn.response, context);
}

namespace {

int msSince(std::chrono::steady_clock::time_point started) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count());
}

// The console line of an answered request, and its line in the request log when there is one.
void writeRequestLines(HttpServer& http, const std::string& peerIp, const std::string& method,
                       const std::string& rawUri, const Response& response, int ms) {
  std::string uri = maskUriSecrets(rawUri);
  // The logged body: the reply's own text unless masking changes something, so a large page is
  // not copied for its lines.
  static const std::string kNoBody;
  std::string masked;
  const std::string* body = &kNoBody;
  if (response.status == 200) {
    body = &response.body;
    if (bodyMayHoldSecrets(response.body)) body = &(masked = maskBodySecrets(response.body));
  }
  const char* preview = nullptr;
  if (response.status == 200 && !response.body.empty()) preview = body->c_str();
  logRequestLine(http.console, peerIp, method, uri, response.status, ms, response.body.size(), preview,
                 std::min(body->size(), kConsoleBodyPreview));
  if (http.requestLog) writeRequestLog(*http.requestLog, peerIp, method, uri, response.status, ms, *body);
}

}  // namespace

void handleRequest(ClientConnection* conn) {
  auto started = std::chrono::steady_clock::now();
  dispatchGuarded(conn);
  if (conn->deferred) return;  // its lines follow its reply (finishDeferredReply)
  writeRequestLines(*conn->http, conn->peerIp, conn->request.method,
                    requestUri(conn->request), conn->response, msSince(started));
}

std::unique_ptr<DeferredReply> deferReply(Response& response, const Request& request) {
  ClientConnection* conn = response.conn;
  if (!conn || response.sent || &request != &conn->request) return nullptr;
  auto reply = std::make_unique<DeferredReply>();
  reply->loop = conn->tcp.loop;
  reply->method = request.method;
  reply->uri = requestUri(request);
  reply->peerIp = conn->peerIp;
  reply->started = std::chrono::steady_clock::now();
  reply->response = holdForDeferredReply(conn);
  if (!reply->response) return nullptr;
  reply->body = std::move(conn->request.body);  // conn->request is the request being handled
  return reply;
}

void finishDeferredReply(DeferredReply& reply, int status, std::string body) {
  Response& response = *reply.response;
  ClientConnection* conn = response.conn;
  if (!conn) return;
  HttpServer& http = *conn->http;
  sendJsonText(response, status, std::move(body));
  writeRequestLines(http, reply.peerIp, reply.method, reply.uri, response,
                    msSince(reply.started));
  // A large batch's body and reply count towards giving memory back, as a request's do.
  size_t released = reply.body.capacity() + response.body.capacity();
  std::vector<char>().swap(reply.body);
  std::string().swap(response.body);
  if (released >= kCountedReleaseBytes) noteMemoryReleased(http, released);
  releaseDeferredReply(conn);
}

}  // namespace pos
