#include "orders/order_endpoint.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/response.h"
#include "orders/order_creation.h"
#include "service/log.h"

namespace {

// The order's result; the order has been committed or rolled back before.
nlohmann::json processOrder(const nlohmann::json& order, std::string& externalId, bool& ok) {
  ok = false;
  try {
    if (!order.is_object()) throw std::runtime_error("order is not a JSON object");
    auto id = order.find("externalId");
    if (id != order.end() && !id->is_string()) throw std::runtime_error("externalId is not a string");
    if (id != order.end()) externalId = id->get<std::string>();

    writeOrderLog(orderLog, order.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  externalId);
    nlohmann::json created = createOrder(order);
    std::string orderId = created.value("orderId", "");
    std::string orderNumber = created.value("orderNumber", "");
    logMessage(OK, "order %s (kAuftrag=%s) created for externalId=%s", orderNumber.c_str(),
               orderId.c_str(), externalId.c_str());
    ok = true;
    return {{"status", "OK"}, {"externalOrderId", externalId}, {"message", ""}};
  } catch (const std::exception& e) {
    logMessage(ERROR, "order externalId=%s failed: %s", externalId.c_str(), e.what());
    return {{"status", "ERROR"}, {"externalOrderId", externalId}, {"message", e.what()}};
  }
}

}  // namespace

size_t jsonNestingDepth(const std::string& text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

void handleOrder(const Request& request, Response& response, RouteContext& context) {
  (void)context;
  std::string text(request.body.begin(), request.body.end());
  if (jsonNestingDepth(text) > kMaxOrderBodyDepth) {
    logMessage(WARN, "order body nested deeper than %zu levels refused",
               kMaxOrderBodyDepth);
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    sendJson(response, 500, nlohmann::json::array());
    return;
  }

  static const nlohmann::json kNoOrders = nlohmann::json::array();
  const nlohmann::json* orders = &kNoOrders;
  if (body.is_object()) {
    auto it = body.find("orders");
    if (it != body.end() && it->is_array()) orders = &*it;
  }

  nlohmann::json results = nlohmann::json::array();
  int okCount = 0;
  int errorCount = 0;
  for (const nlohmann::json& order : *orders) {
    std::string externalId;
    bool ok = false;
    results.push_back(processOrder(order, externalId, ok));
    if (ok) {
      okCount++;
    } else {
      errorCount++;
    }
  }
  sendJson(response, 200, results);

  if (orders->empty()) {
    logMessage(INFO, "POST /v1/order: no orders in body");
  } else {
    logMessage(INFO, "POST /v1/order: %d order(s), %d OK, %d ERROR",
               static_cast<int>(orders->size()), okCount, errorCount);
  }
}
