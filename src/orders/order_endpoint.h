// POST /v1/order: a batch of POS orders, each answered with its own result.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/router.h"

// Deepest nesting of arrays and objects a body may have; deeper bodies are refused whole,
// because serialising or copying such a value would recurse once per level.
inline constexpr size_t kMaxOrderBodyDepth = 256;

// Most orders one batch may hold; a larger batch is refused whole before anything is written.
inline constexpr size_t kMaxBatchOrders = 10000;

// Most JSON values (scalars, arrays and objects, the order itself included) one order may hold.
// Only the order being processed is held as a document, so this bounds the memory of a batch;
// a larger order fails with its own result and is never built.
inline constexpr size_t kMaxOrderValues = 1000000;

// What one pass over a body finds without building anything from it.
struct OrderBodySurvey {
  bool parses = false;  // one strict JSON text
  size_t depth = 0;     // deepest nesting of arrays and objects
  size_t orders = 0;    // elements of the batch: the last top-level "orders" member, if an array
  size_t ordersMember = 0;  // which top-level "orders" member (1, 2, ...) holds the batch; 0: none
  std::vector<size_t> orderValues;  // values in each of the first kMaxBatchOrders + 1 elements
};

// Reads the body once with the JSON library's event interface: no document is built, and
// nesting costs one bit per level, so any body can be surveyed.
OrderBodySurvey surveyOrderBody(const char* data, size_t size);

// Answers 500 "[]" for a body that is not one JSON text, one nested too deeply and a batch of
// more than kMaxBatchOrders orders; otherwise one result per element of the body's `orders`
// array, in order: {"externalOrderId", "message", "status"}.
void handleOrder(const Request& request, Response& response, RouteContext& context);
