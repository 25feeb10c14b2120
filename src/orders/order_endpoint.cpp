#include "orders/order_endpoint.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Where the event stream stands relative to the batch. The batch is the value of the last
// "orders" member of a top-level object when that value is an array, so an earlier "orders"
// member is read past like any other value (a document keeps the last of equal keys too).
struct BatchCursor {
  size_t depth = 0;          // arrays and objects open around the next event
  bool keyIsOrders = false;  // the last top-level key was "orders"
  size_t ordersKeys = 0;     // top-level "orders" keys so far
  size_t batchMember = 0;    // ordersKeys of the orders array being read; 0 outside any
};

struct ValueEvent {
  bool element = false;     // the value is an element of an orders array
  bool opensBatch = false;  // the value of an "orders" member: an orders array, or no batch
};

// Called for every value, before its contents; a container also counts as one level deeper.
ValueEvent enterValue(BatchCursor& cursor, bool container, bool array) {
  ValueEvent event;
  event.element = cursor.batchMember != 0 && cursor.depth == 2;
  event.opensBatch = cursor.depth == 1 && cursor.keyIsOrders;
  if (container) cursor.depth++;
  if (event.opensBatch && array) cursor.batchMember = cursor.ordersKeys;
  return event;
}

void leaveContainer(BatchCursor& cursor) {
  cursor.depth--;
  if (cursor.depth == 1) cursor.batchMember = 0;  // only the orders array closes to level 1
}

void readKey(BatchCursor& cursor, const std::string& key) {
  if (cursor.depth != 1) return;
  cursor.keyIsOrders = key == "orders";
  if (cursor.keyIsOrders) cursor.ordersKeys++;
}

// First pass: well-formedness, depth and the size of every order, nothing kept.
struct SurveyEvents {
  BatchCursor cursor;
  OrderBodySurvey survey;

  bool value(bool container, bool array) {
    ValueEvent event = enterValue(cursor, container, array);
    if (cursor.depth > survey.depth) survey.depth = cursor.depth;
    if (event.opensBatch) {
      survey.orders = 0;
      survey.orderValues.clear();
      survey.ordersMember = array ? cursor.ordersKeys : 0;
    }
    if (event.element) {
      survey.orders++;
      if (survey.orderValues.size() <= kMaxBatchOrders) survey.orderValues.push_back(0);
    }
    bool insideOrder = cursor.batchMember != 0 && (event.element || cursor.depth > 2);
    if (insideOrder && survey.orders <= survey.orderValues.size()) survey.orderValues[survey.orders - 1]++;
    return true;
  }

  bool null() { return value(false, false); }
  bool boolean(bool) { return value(false, false); }
  bool number_integer(nlohmann::json::number_integer_t) { return value(false, false); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return value(false, false); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return value(false, false); }
  bool string(std::string&) { return value(false, false); }
  bool binary(nlohmann::json::binary_t&) { return value(false, false); }
  bool start_object(size_t) { return value(true, false); }
  bool start_array(size_t) { return value(true, true); }
  bool key(std::string& key) {
    readKey(cursor, key);
    return true;
  }
  bool end_object() {
    leaveContainer(cursor);
    return true;
  }
  bool end_array() {
    leaveContainer(cursor);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Second pass over a surveyed body: builds one order at a time and processes it as soon as it
// is complete, so only that order is ever held as a document.
struct BatchEvents {
  BatchCursor cursor;
  const OrderBodySurvey& survey;
  nlohmann::json& results;
  int& okCount;
  int& errorCount;

  enum Mode { kBetweenOrders, kBuilding, kSkipping } mode = kBetweenOrders;
  size_t element = 0;  // index of the next order
  nlohmann::json order;
  std::vector<nlohmann::json*> open;  // containers of the order being built, innermost last
  std::string pendingKey;
  bool skippingArray = false;    // an order that is an array: not an object, never built
  std::string skippedKey;        // the last key of a skipped order's own members
  std::string skippedExternalId;

  BatchEvents(const OrderBodySurvey& s, nlohmann::json& r, int& ok, int& error)
      : survey(s), results(r), okCount(ok), errorCount(error) {}

  bool inBatch() const { return cursor.batchMember != 0 && cursor.batchMember == survey.ordersMember; }

  void finish(const nlohmann::json& value) {
    std::string externalId;
    bool ok = false;
    results.push_back(processOrder(value, externalId, ok));
    (ok ? okCount : errorCount)++;
  }

  void finishOversized() {
    std::string message =
        "order holds more than " + std::to_string(kMaxOrderValues) + " JSON values";
    logMessage(ERROR, "order externalId=%s failed: %s", skippedExternalId.c_str(), message.c_str());
    results.push_back(
        {{"status", "ERROR"}, {"externalOrderId", skippedExternalId}, {"message", message}});
    errorCount++;
  }

  // The slot of a new value in the innermost open container.
  nlohmann::json* place(nlohmann::json&& value) {
    nlohmann::json* parent = open.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    nlohmann::json& slot = (*parent)[pendingKey];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(nlohmann::json&& value) {
    ValueEvent event = enterValue(cursor, false, false);
    if (event.element && inBatch()) {
      element++;
      finish(value);
    } else if (mode == kBuilding) {
      place(std::move(value));
    } else if (mode == kSkipping && cursor.depth == 3 && skippedKey == "externalId" &&
               value.is_string()) {
      skippedExternalId = value.get<std::string>();
    }
    return true;
  }

  bool start(bool array) {
    ValueEvent event = enterValue(cursor, true, array);
    if (event.element && inBatch()) {
      size_t values = survey.orderValues[element++];
      if (!array && values <= kMaxOrderValues) {
        mode = kBuilding;
        order = nlohmann::json::object();
        open.assign(1, &order);
      } else {
        mode = kSkipping;
        skippingArray = array;
        skippedKey.clear();
        skippedExternalId.clear();
      }
    } else if (mode == kBuilding) {
      open.push_back(place(array ? nlohmann::json::array() : nlohmann::json::object()));
    }
    return true;
  }

  bool end() {
    leaveContainer(cursor);
    if (mode == kBuilding) {
      open.pop_back();
      if (open.empty()) {
        mode = kBetweenOrders;
        finish(order);
        order = nlohmann::json();
      }
    } else if (mode == kSkipping && cursor.depth == 2) {
      mode = kBetweenOrders;
      if (skippingArray) {
        finish(nlohmann::json::array());  // fails as "not a JSON object" whatever it holds
      } else {
        finishOversized();
      }
    }
    return true;
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(nlohmann::json::number_integer_t n) { return scalar(n); }
  bool number_unsigned(nlohmann::json::number_unsigned_t n) { return scalar(n); }
  bool number_float(nlohmann::json::number_float_t n, const std::string&) { return scalar(n); }
  bool string(std::string& text) { return scalar(std::move(text)); }
  bool binary(nlohmann::json::binary_t& bytes) {
    return scalar(nlohmann::json::binary(std::move(bytes)));
  }
  bool start_object(size_t) { return start(false); }
  bool start_array(size_t) { return start(true); }
  bool key(std::string& key) {
    readKey(cursor, key);
    if (mode == kBuilding) pendingKey = key;
    if (mode == kSkipping && cursor.depth == 3) skippedKey = key;
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

OrderBodySurvey surveyOrderBody(const char* data, size_t size) {
  SurveyEvents events;
  const char* end = data + size;
  events.survey.parses = nlohmann::json::sax_parse(data, end, &events);
  return events.survey;
}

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
  if (survey.orders > 0) {
    BatchEvents events(survey, results, okCount, errorCount);
    nlohmann::json::sax_parse(data, data + size, &events);
  }
  sendJson(response, 200, results);

  if (survey.orders == 0) {
    logMessage(INFO, "POST /v1/order: no orders in body");
  } else {
    logMessage(INFO, "POST /v1/order: %d order(s), %d OK, %d ERROR",
               static_cast<int>(survey.orders), okCount, errorCount);
  }
}
