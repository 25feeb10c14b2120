// The route table and the request callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <uv.h>

#include "http/request.h"

namespace pos {

struct RouteContext {
  std::string path;
  std::string uri;  // path, then "?" and the raw query when there is one
  nlohmann::json identity;  // deep copy of the server's identity for this request
};

using RouteHandler = std::function<void(const Request&, Response&, RouteContext&)>;

struct Router {
  std::unordered_map<std::string, RouteHandler> routes;  // "METHOD /path" -> handler

  void add(const std::string& method, const std::string& path, RouteHandler handler);
  void dispatch(ClientConnection& conn, const nlohmann::json& identity);
};

// The request callback installed at start-up: the connection's server routes it with its
// identity and writes its lines, the file line into its request log.
void handleRequest(ClientConnection* conn);

// A reply its handler sends after returning, from a later loop turn, with what the request's
// log lines need. The connection takes no further request until it is finished.
struct DeferredReply {
  std::shared_ptr<Response> response;  // its conn is null once the connection has closed
  std::vector<char> body;              // the request's body, taken over from the connection
  uv_loop_t* loop = nullptr;           // the loop that serves the connection
  std::string method, uri, peerIp;
  std::chrono::steady_clock::time_point started;
};

// Called by a handler instead of answering; the Response it was given must not be used after
// it, and the request's body has moved into the result. Nothing when the reply cannot wait (a
// Response without a connection on a loop): the handler answers at once then.
std::unique_ptr<DeferredReply> deferReply(Response& response, const Request& request);

// Sends the deferred reply as sendJsonText does, writes the request's log lines, then lets the
// connection go on. A reply whose connection has closed meanwhile is neither sent nor logged.
void finishDeferredReply(DeferredReply& reply, int status, std::string body);

}  // namespace pos
