// The order body path: POST /v1/order's handler with its parsing, the order-log dump and order
// creation against the fuzzed database (fake_pool.cpp), then the lenient field readers on
// every object of the body.
//
// Input: the database script up to the first newline, then the request body.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "db/active_shop.h"
#include "fake_pool.h"
#include "http/request.h"
#include "orders/order_body.h"
#include "orders/order_endpoint.h"
#include "orders/order_fields.h"
#include "orders/order_intake.h"
#include "service/log.h"

using namespace pos;

namespace {

// The record of order intake as the server wires it, on the fuzzed pool.
ActiveShop shop;
LogFile orderLogFile;
OrderIntake intake;

void check(bool condition) {
  if (!condition) abort();
}

// The documented results of the readers, on each member of one object.
void readMembers(const nlohmann::json& object) {
  shouldDeliver(object);
  for (const auto& [key, value] : object.items()) {
    jsonToDouble(value, 0.5);
    check(&jsonMember(object, key.c_str()) == &value || key.find('\0') != std::string::npos);
    if (key.find('\0') != std::string::npos) continue;
    int read = jsonFieldToInt(object, key.c_str(), 7);
    if (value.is_boolean()) check(read == (value.get<bool>() ? 1 : 0));
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      int64_t exact = value.get<int64_t>();
      check(read == (exact > INT_MAX ? INT_MAX : exact < INT_MIN ? INT_MIN : exact));
    }
    if (value.is_null() || value.is_array() || value.is_object()) check(read == 7);
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      std::string upper = asciiUpper(text);
      check(upper.size() == text.size() && asciiLower(upper) == asciiLower(text));
    }
  }
}

void readAll(const nlohmann::json& value) {
  if (value.is_object()) readMembers(value);
  if (value.is_structured()) {
    for (const nlohmann::json& element : value) readAll(element);
  }
}

// The reply is either 500 "[]" or one result per element of the body's orders array.
void checkReply(const Response& response, const nlohmann::json& body) {
  check(response.sent);
  if (response.status == 500) {
    check(response.body == "[]");
    return;
  }
  check(response.status == 200);
  nlohmann::json results = nlohmann::json::parse(response.body);
  check(results.is_array());
  size_t orders = 0;
  if (body.is_object() && body.contains("orders") && body["orders"].is_array()) {
    orders = body["orders"].size();
  }
  check(results.size() == orders);
  for (const nlohmann::json& result : results) {
    check(result.at("externalOrderId").is_string() && result.at("message").is_string());
    const std::string& status = result.at("status").get_ref<const std::string&>();
    check(status == "ERROR" || (status == "OK" && result["message"] == ""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  openOrderLog(orderLogFile, "/dev/null");
  intake.pool = &fakeDbPool();
  intake.shop = &shop;
  intake.orderLog = &orderLogFile;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* newline = memchr(data, '\n', size);
  size_t scriptSize = newline ? static_cast<const uint8_t*>(newline) - data : size;
  setFakeDbScript(data, scriptSize);
  intake.defaults.reset();  // each input starts as the first order of a run
  shop.kShop = 0;
  shop.kShopSubshop = 0;
  loadActiveShop(fakeDbPool(), shop);

  Request request;
  request.method = "POST";
  request.path = "/v1/order";
  if (newline) request.body.assign(data + scriptSize + 1, data + size);
  Response response;  // no connection: the reply is recorded, not sent
  RouteContext context;
  handleOrder(intake, request, response, context);

  check(!fakeDbSlot().inUse);
  std::string text(request.body.begin(), request.body.end());
  OrderBodySurvey survey = surveyOrderBody(text.data(), text.size());
  if (survey.parses && (survey.depth > kMaxOrderBodyDepth || survey.orders > kMaxBatchOrders)) {
    check(response.status == 500);
    return 0;
  }
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) {
    check(response.status == 500);
    return 0;
  }
  checkReply(response, body);
  readAll(body);
  return 0;
}
