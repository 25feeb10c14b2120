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
    logMessage(OK, "order %s (kAuftrag=%s) created for externalId=%.*s", orderNumber.c_str(),
               orderId.c_str(), static_cast<int>(externalId.size()), externalId.data());
    ok = true;
    return {{"status", "OK"}, {"externalOrderId", externalId}, {"message", ""}};
  } catch (const std::exception& e) {
    logMessage(ERROR, "order externalId=%.*s failed: %s", static_cast<int>(externalId.size()),
               externalId.data(), e.what());
    return {{"status", "ERROR"}, {"externalOrderId", externalId}, {"message", e.what()}};
  }
}

// The failure of an order that is not built: it holds more values than an order may.
nlohmann::json oversizedOrderResult(const std::string& externalId) {
  std::string message = "order holds more than " + std::to_string(kMaxOrderValues) + " JSON values";
  logMessage(ERROR, "order externalId=%.*s failed: %s", static_cast<int>(externalId.size()),
             externalId.data(), message.c_str());
  return {{"status", "ERROR"}, {"externalOrderId", externalId}, {"message", message}};
}

// The string value of an order's externalId member, from the bytes the survey found.
std::string spanExternalId(const char* data, const OrderSpan& span) {
  if (span.idEnd <= span.idBegin) return "";
  nlohmann::json id = nlohmann::json::parse(data + span.idBegin, data + span.idEnd, nullptr, false);
  return id.is_string() ? id.get<std::string>() : "";
}

}  // namespace

void handleOrder(const Request& request, Response& response, RouteContext& context) {
  (void)context;
  const char* data = request.body.data();
  size_t size = request.body.size();
  OrderBodySurvey survey = surveyOrderBody(data, size);
  if (!survey.parses) {
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  if (survey.depth > kMaxOrderBodyDepth) {
    logMessage(WARN, "order body nested deeper than %zu levels refused", kMaxOrderBodyDepth);
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  if (survey.orders > kMaxBatchOrders) {
    logMessage(WARN, "order batch of %zu orders refused: a batch holds at most %zu",
               survey.orders, kMaxBatchOrders);
    sendJson(response, 500, nlohmann::json::array());
    return;
  }

  nlohmann::json results = nlohmann::json::array();
  int okCount = 0;
  int errorCount = 0;
  // Each order is built from its own bytes only while it is processed, so one order at a time
  // is held as a document.
  for (const OrderSpan& span : survey.spans) {
    std::string externalId;
    bool ok = false;
    if (!span.isObject) {
      results.push_back(processOrder(nullptr, externalId, ok));  // fails as not an object
    } else if (span.values > kMaxOrderValues) {
      results.push_back(oversizedOrderResult(spanExternalId(data, span)));
    } else {
      // The survey's parser has read these bytes as one object; a discarded value would mean
      // a wrong span, and fails as not an object instead of ending the batch.
      nlohmann::json order = nlohmann::json::parse(data + span.begin, data + span.end, nullptr, false);
      if (order.is_discarded()) order = nullptr;
      results.push_back(processOrder(order, externalId, ok));
    }
    (ok ? okCount : errorCount)++;
  }
  sendJson(response, 200, results);

  if (survey.orders == 0) {
    logMessage(INFO, "POST /v1/order: no orders in body");
  } else {
    logMessage(INFO, "POST /v1/order: %d order(s), %d OK, %d ERROR",
               static_cast<int>(survey.orders), okCount, errorCount);
  }
}
