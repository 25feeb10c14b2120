// The route table and the request callback.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "http/request.h"

struct PairingState;

struct RouteContext {
  std::string path;
  std::string uri;  // path, then "?" and the raw query when there is one
  PairingState* pairing = nullptr;
  nlohmann::json identity;  // deep copy of serverIdentity for this request
};

using RouteHandler = std::function<void(const Request&, Response&, RouteContext&)>;

struct Router {
  std::unordered_map<std::string, RouteHandler> routes;  // "METHOD /path" -> handler

  void add(const std::string& method, const std::string& path, RouteHandler handler);
  void dispatch(ClientConnection& conn, PairingState* pairing, const nlohmann::json& identity);
};

extern Router router;
extern nlohmann::json serverIdentity;

// The request callback installed at start-up.
void handleRequest(ClientConnection* conn);
