#include "http/router.h"

Router router;
nlohmann::json serverIdentity;

void Router::add(const std::string& method, const std::string& path, RouteHandler handler) {
  routes[method + " " + path] = std::move(handler);
}
