// A cheap first pass over an order body: is it one JSON text, how deep is it, and where in it
// are the orders of its batch. Nothing is built from the body.
#pragma once

#include <cstddef>
#include <vector>

namespace pos {

// Most orders one batch may hold; a larger batch is refused whole before anything is written.
inline constexpr size_t kMaxBatchOrders = 10000;

// One element of the batch, by its bytes in the body.
struct OrderSpan {
  size_t begin = 0;
  size_t end = 0;         // one past its last byte
  size_t values = 0;      // JSON values in it, itself included
  size_t longestText = 0;  // bytes of its longest string or member name, its externalId aside
  bool isObject = false;
  // The value of its last top-level "externalId" member when that is a string (quotes included);
  // empty when there is none or it is not a string.
  size_t idBegin = 0;
  size_t idEnd = 0;
};

struct OrderBodySurvey {
  bool parses = false;  // one strict JSON text, exactly as the JSON library accepts it
  size_t depth = 0;     // deepest nesting of arrays and objects
  size_t orders = 0;    // elements of the batch: the last top-level "orders" member, if an array
  std::vector<OrderSpan> spans;  // the first kMaxBatchOrders + 1 elements of the batch
};

// Reads the body once with nlohmann-json's event parser, strictly as its parse and accept do,
// building nothing. The parser keeps one bit per level of nesting, so any body can be read.
OrderBodySurvey surveyOrderBody(const char* data, size_t size);

}  // namespace pos
