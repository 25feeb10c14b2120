// Mutations of the order harness's inputs that grow them to the limits of a batch: the orders of
// the batch repeated up to and past the most one batch may hold, an order filled with values up
// to and past the most one order may hold, a string member made long and a member nested to the
// depth limit. Most calls leave the work to libFuzzer's own mutations. Linked only with libFuzzer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "orders/order_body.h"
#include "orders/order_endpoint.h"

using namespace pos;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// Element i of the batch, as text.
std::string spanText(const std::string& body, const OrderSpan& span) {
  return body.substr(span.begin, span.end - span.begin);
}

size_t near(std::minstd_rand& random, size_t limit) {
  return limit - 1 + random() % 3;  // one below, at, or one past the limit
}

// The batch grows to about kMaxBatchOrders by copies of one of its orders.
bool repeatOrders(std::string& body, const OrderBodySurvey& survey, std::minstd_rand& random) {
  if (survey.spans.empty() || survey.orders >= kMaxBatchOrders + 1) return false;
  const OrderSpan& span = survey.spans[random() % survey.spans.size()];
  size_t target = random() % 4 == 0 ? survey.orders + 1 + random() % 100 : near(random, kMaxBatchOrders);
  std::string copy = "," + spanText(body, span);
  std::string copies;
  copies.reserve(copy.size() * (target - survey.orders));
  for (size_t i = survey.orders; i < target; i++) copies += copy;
  body.insert(span.end, copies);
  return true;
}

// One order gets a member holding an array of zeros, so that it holds about kMaxOrderValues values.
bool fillOrder(std::string& body, const OrderBodySurvey& survey, std::minstd_rand& random) {
  if (survey.spans.empty()) return false;
  const OrderSpan& span = survey.spans[random() % survey.spans.size()];
  if (!span.isObject) return false;
  size_t target = near(random, kMaxOrderValues);
  if (span.values + 2 > target) return false;
  size_t zeros = target - span.values - 1;  // the array is a value of its own
  std::string member = "\"fill\":[";
  member.reserve(member.size() + 2 * zeros + 2);
  for (size_t i = 0; i < zeros; i++) member += i ? ",0" : "0";
  member += "]";
  bool empty = body.find_first_not_of(" \t\r\n", span.begin + 1) == span.end - 1;
  if (!empty) member += ",";
  body.insert(span.begin + 1, member);
  return true;
}

// The text of one string value (after a ':') becomes long.
bool lengthenString(std::string& body, std::minstd_rand& random) {
  static const size_t kLengths[] = {255, 256, 1023, 1024, 1025, 4000, 65536, 1 << 20};
  size_t count = 0;
  for (size_t at = body.find(":\""); at != std::string::npos; at = body.find(":\"", at + 1)) count++;
  if (count == 0) return false;
  size_t pick = random() % count;
  size_t at = body.find(":\"");
  while (pick--) at = body.find(":\"", at + 1);
  size_t begin = at + 2;
  size_t end = begin;
  while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
  if (end >= body.size()) return false;
  char fill = "x\xc3\xa4 9"[random() % 4];
  size_t length = kLengths[random() % (sizeof kLengths / sizeof kLengths[0])];
  std::string text(length, fill);
  if (fill == '\xc3') {  // two-byte UTF-8 characters, the last one possibly cut
    for (size_t i = 1; i < length; i += 2) text[i] = '\xa4';
  }
  body.replace(begin, end - begin, text);
  return true;
}

// An order gets a member nested so that the body is about kMaxOrderBodyDepth deep.
bool deepen(std::string& body, const OrderBodySurvey& survey, std::minstd_rand& random) {
  if (survey.spans.empty()) return false;
  const OrderSpan& span = survey.spans[random() % survey.spans.size()];
  if (!span.isObject) return false;
  size_t levels = near(random, kMaxOrderBodyDepth) - 3;  // the body, its batch and the order
  std::string member = "\"deep\":" + std::string(levels, '[') + std::string(levels, ']');
  bool empty = body.find_first_not_of(" \t\r\n", span.begin + 1) == span.end - 1;
  if (!empty) member += ",";
  body.insert(span.begin + 1, member);
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  // Grown inputs run slowly, so few mutations grow one.
  if (random() % 50 != 0) return LLVMFuzzerMutate(data, size, maxSize);
  const void* newline = memchr(data, '\n', size);
  if (!newline) return LLVMFuzzerMutate(data, size, maxSize);
  size_t bodyAt = static_cast<const uint8_t*>(newline) - data + 1;
  std::string body(reinterpret_cast<const char*>(data) + bodyAt, size - bodyAt);
  OrderBodySurvey survey = surveyOrderBody(body.data(), body.size());
  bool grown = false;
  if (survey.parses) {
    switch (random() % 4) {
      case 0: grown = repeatOrders(body, survey, random); break;
      case 1: grown = fillOrder(body, survey, random); break;
      case 2: grown = lengthenString(body, random); break;
      default: grown = deepen(body, survey, random); break;
    }
  }
  if (!grown || bodyAt + body.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  memcpy(data + bodyAt, body.data(), body.size());
  return bodyAt + body.size();
}
