#include "orders/order_endpoint.h"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/response.h"
#include "http/router.h"
#include "orders/order_creation.h"
#include "orders/order_intake.h"
#include "service/log.h"

namespace pos {

namespace {

// The order's result; the order has been committed or rolled back before.
nlohmann::json processOrder(OrderIntake& intake, const nlohmann::json& order,
                            std::string& externalId, bool& ok) {
  ok = false;
  try {
    if (!order.is_object()) throw std::runtime_error("order is not a JSON object");
    auto id = order.find("externalId");
    if (id != order.end() && !id->is_string()) throw std::runtime_error("externalId is not a string");
    if (id != order.end()) externalId = id->get<std::string>();

    writeOrderDocumentLog(*intake.orderLog, order, externalId);
    nlohmann::json created = createOrder(intake, order);
    std::string orderId = created.value("orderId", "");
    std::string orderNumber = created.value("orderNumber", "");
    logMessage(LogLevel::OK, "order %s (kAuftrag=%s) created for externalId=%.*s", orderNumber.c_str(),
               orderId.c_str(), static_cast<int>(externalId.size()), externalId.data());
    ok = true;
    return {{"status", "OK"}, {"externalOrderId", externalId}, {"message", ""}};
  } catch (const std::exception& e) {
    logMessage(LogLevel::ERROR, "order externalId=%.*s failed: %s", static_cast<int>(externalId.size()),
               externalId.data(), e.what());
    return {{"status", "ERROR"}, {"externalOrderId", externalId}, {"message", e.what()}};
  }
}

bool oversized(const OrderSpan& span) {
  return span.values > kMaxOrderValues || span.longestText > kMaxOrderTextBytes;
}

// The failure of an order that is not built: it holds more values, or a longer text, than an
// order may.
nlohmann::json oversizedOrderResult(const std::string& externalId, const OrderSpan& span) {
  std::string message = span.values > kMaxOrderValues
                            ? "order holds more than " + std::to_string(kMaxOrderValues) + " JSON values"
                            : "order holds a text of more than " + std::to_string(kMaxOrderTextBytes) + " bytes";
  logMessage(LogLevel::ERROR, "order externalId=%.*s failed: %s", static_cast<int>(externalId.size()),
             externalId.data(), message.c_str());
  return {{"status", "ERROR"}, {"externalOrderId", externalId}, {"message", message}};
}

// The string value of an order's externalId member, from the bytes the survey found.
std::string spanExternalId(const char* data, const OrderSpan& span) {
  if (span.idEnd <= span.idBegin) return "";
  nlohmann::json id = nlohmann::json::parse(data + span.idBegin, data + span.idEnd, nullptr, false);
  return id.is_string() ? id.get<std::string>() : "";
}

const char kNotTakenMessage[] = "server is shutting down: order not taken, send it again";

// An order of more bytes than this is built in one loop turn and written in the next, so that
// neither turn holds both; smaller orders, every real sale among them, take one turn.
constexpr size_t kOrderBytesBuiltAhead = 1u << 20;

}  // namespace

// One batch from its request to its reply. Its orders are taken one per loop turn, so that
// other clients are answered in between; the body stays as received and each order is built
// from its own bytes only while it is taken (a large one in the turn before).
struct OrderBatch {
  std::unique_ptr<DeferredReply> reply;  // null when answered within the handler call
  const char* data = nullptr;  // the body's bytes: the deferred reply's, or else the request's
  OrderBodySurvey survey;
  size_t next = 0;              // the span of the next order to take
  std::optional<nlohmann::json> built;  // the next order's document when it was built ahead
  std::string results = "[";    // the reply's JSON text so far, one result per order taken
  int okCount = 0;
  int errorCount = 0;
};

BatchQueue::BatchQueue() = default;
BatchQueue::~BatchQueue() = default;

namespace {

void appendResult(OrderBatch& batch, const nlohmann::json& result) {
  if (batch.results.size() > 1) batch.results += ',';
  appendJsonText(batch.results, result);
}

// The document of an object the survey found. Its parser has read these bytes as one object;
// a discarded value would mean a wrong span, and fails as not an object instead of ending the
// batch.
nlohmann::json buildOrder(const char* data, const OrderSpan& span) {
  nlohmann::json order = nlohmann::json::parse(data + span.begin, data + span.end, nullptr, false);
  if (order.is_discarded()) order = nullptr;
  return order;
}

bool buildsAhead(const OrderSpan& span) {
  return span.isObject && !oversized(span) && span.end - span.begin > kOrderBytesBuiltAhead;
}

// Builds the batch's next order without taking it; takeOrder then takes this document.
void buildNextOrder(OrderBatch& batch) {
  batch.built = buildOrder(batch.data, batch.survey.spans[batch.next]);
}

// Takes the batch's next order: written into the ERP or failed, with its result appended.
void takeOrder(OrderIntake& intake, OrderBatch& batch) {
  const OrderSpan& span = batch.survey.spans[batch.next++];
  const char* data = batch.data;
  std::string externalId;
  bool ok = false;
  if (!span.isObject) {
    appendResult(batch, processOrder(intake, nullptr, externalId, ok));  // fails as not an object
  } else if (oversized(span)) {
    appendResult(batch, oversizedOrderResult(spanExternalId(data, span), span));
  } else {
    nlohmann::json order = batch.built ? std::move(*batch.built) : buildOrder(data, span);
    batch.built.reset();
    appendResult(batch, processOrder(intake, order, externalId, ok));
  }
  (ok ? batch.okCount : batch.errorCount)++;
}

bool allTaken(const OrderBatch& batch) { return batch.next == batch.survey.spans.size(); }

// The reply with one result per order, then the summary line.
void answerBatch(OrderBatch& batch, Response* response) {
  batch.results += ']';
  if (batch.reply) {
    finishDeferredReply(*batch.reply, 200, std::move(batch.results));
  } else {
    sendJsonText(*response, 200, std::move(batch.results));
  }
  logMessage(LogLevel::INFO, "POST /v1/order: %d order(s), %d OK, %d ERROR",
             static_cast<int>(batch.survey.orders), batch.okCount, batch.errorCount);
}

bool connectionGone(const OrderBatch& batch) { return !batch.reply->response->conn; }

// A batch whose client can no longer be answered takes no further order: the orders not taken
// are not written, so that a re-sent batch is not booked twice where no mapping can tell.
void dropBatch(const OrderBatch& batch) {
  logMessage(LogLevel::WARN, "order batch stopped after %zu of %zu orders: its connection has closed",
             batch.next, batch.survey.spans.size());
}

void stopStepping(BatchQueue& queue) {
  if (queue.stepperReady) uv_idle_stop(&queue.stepper);
}

// One loop turn's work: one order of the first batch, and its reply once every order is taken.
void onStep(uv_idle_t* stepper) {
  OrderIntake& intake = *static_cast<OrderIntake*>(stepper->data);
  BatchQueue& queue = intake.queue;
  if (queue.batches.empty()) {
    stopStepping(queue);
    return;
  }
  OrderBatch& batch = *queue.batches.front();
  if (connectionGone(batch)) {
    dropBatch(batch);
  } else {
    if (!allTaken(batch)) {
      if (!batch.built && buildsAhead(batch.survey.spans[batch.next])) {
        buildNextOrder(batch);
        return;
      }
      takeOrder(intake, batch);
    }
    if (!allTaken(batch)) return;
    answerBatch(batch, nullptr);
  }
  queue.batches.pop_front();
  if (queue.batches.empty()) stopStepping(queue);
}

void startStepping(OrderIntake& intake, uv_loop_t* loop) {
  BatchQueue& queue = intake.queue;
  if (!queue.stepperReady) {
    uv_idle_init(loop, &queue.stepper);
    queue.stepper.data = &intake;
    queue.stepperReady = true;
  }
  uv_idle_start(&queue.stepper, onStep);
}

}  // namespace

void handleOrder(OrderIntake& intake, const Request& request, Response& response,
                 RouteContext& context) {
  (void)context;
  OrderBodySurvey survey = surveyOrderBody(request.body.data(), request.body.size());
  if (!survey.parses) {
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  if (survey.depth > kMaxOrderBodyDepth) {
    logMessage(LogLevel::WARN, "order body nested deeper than %zu levels refused", kMaxOrderBodyDepth);
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  if (survey.orders > kMaxBatchOrders) {
    logMessage(LogLevel::WARN, "order batch of %zu orders refused: a batch holds at most %zu",
               survey.orders, kMaxBatchOrders);
    sendJson(response, 500, nlohmann::json::array());
    return;
  }
  if (survey.orders == 0) {
    sendJson(response, 200, nlohmann::json::array());
    logMessage(LogLevel::INFO, "POST /v1/order: no orders in body");
    return;
  }

  auto batch = std::make_unique<OrderBatch>();
  batch->survey = std::move(survey);
  batch->reply = deferReply(response, request);
  if (!batch->reply) {
    // Nothing to wait on (no connection): the whole batch within this call.
    batch->data = request.body.data();
    while (!allTaken(*batch)) takeOrder(intake, *batch);
    answerBatch(*batch, &response);
    return;
  }
  batch->data = batch->reply->body.data();
  uv_loop_t* loop = batch->reply->loop;
  intake.queue.batches.push_back(std::move(batch));
  startStepping(intake, loop);
}

void stopOrderBatches(OrderIntake& intake) {
  stopStepping(intake.queue);
  std::deque<std::unique_ptr<OrderBatch>> batches;
  batches.swap(intake.queue.batches);
  for (const std::unique_ptr<OrderBatch>& batch : batches) {
    if (connectionGone(*batch)) {
      dropBatch(*batch);
      continue;
    }
    size_t notTaken = batch->survey.spans.size() - batch->next;
    if (notTaken > 0) {
      logMessage(LogLevel::WARN, "shutting down: %zu of %zu orders of a batch not taken", notTaken,
                 batch->survey.spans.size());
    }
    while (!allTaken(*batch)) {
      const OrderSpan& span = batch->survey.spans[batch->next++];
      appendResult(*batch, {{"status", "ERROR"},
                            {"externalOrderId", spanExternalId(batch->data, span)},
                            {"message", kNotTakenMessage}});
      batch->errorCount++;
    }
    answerBatch(*batch, nullptr);
  }
}

}  // namespace pos
