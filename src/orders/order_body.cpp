#include "orders/order_body.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace pos {

namespace {

using nlohmann::json;

// A pointer into the body that, each time the JSON reader steps it, stores where it now stands,
// so that the event handler knows how far the reader has read.
struct TrackedBytes {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** readTo = nullptr;

  reference operator*() const { return *at; }
  TrackedBytes& operator++() {
    *readTo = ++at;
    return *this;
  }
  TrackedBytes operator++(int) {
    TrackedBytes before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedBytes& other) const { return at == other.at; }
};

// Where the reader stands relative to the batch. The batch is the value of the last "orders"
// member of a top-level object when that value is an array, so an earlier "orders" member is
// read past like any other value (a parsed document keeps the last of equal keys too).
struct BatchCursor {
  size_t depth = 0;          // arrays and objects open around the next value
  bool keyIsOrders = false;  // the last top-level key was "orders"
  bool inBatch = false;      // inside the orders array being read
  bool keyIsId = false;      // the last key of the current order's own members was "externalId"
  size_t elementFrom = 0;    // after the batch's '[' or its last element: blanks and ',' follow
  size_t idFrom = 0;         // after the last "externalId" key: blanks and ':' follow
};

enum class Value { kObject, kArray, kString, kNumber, kLiteral };

// Events of the library's parser. When an event arrives, the reader has read the bytes of its
// token: up to the opening or closing bracket, the closing quote of a string or key, the last
// letter of a literal, and for a number the byte after it (read to see the number end).
struct SurveyHandler final : nlohmann::json_sax<json> {
  const char* data = nullptr;
  const char* readTo = nullptr;
  BatchCursor cursor;
  OrderBodySurvey survey;
  size_t stringBytes = 0;  // of the string event being handled

  size_t offset() const { return static_cast<size_t>(readTo - data); }

  // The first byte at or after from that is neither a blank nor in marks; the bytes between
  // tokens have been read by the parser already, so only these can be there.
  size_t skip(size_t from, char mark) const {
    while (from < offset() && (data[from] == ' ' || data[from] == '\t' || data[from] == '\n' ||
                               data[from] == '\r' || data[from] == mark)) {
      from++;
    }
    return from;
  }

  OrderSpan* currentSpan() {
    return survey.orders > 0 && survey.orders <= survey.spans.size() ? &survey.spans[survey.orders - 1]
                                                                     : nullptr;
  }

  bool value(Value kind) {
    bool container = kind == Value::kObject || kind == Value::kArray;
    if (cursor.depth == 1 && cursor.keyIsOrders) {  // a new "orders" member replaces the batch
      survey.orders = 0;
      survey.spans.clear();
      cursor.inBatch = kind == Value::kArray;
      cursor.elementFrom = offset();
    }
    bool element = cursor.inBatch && cursor.depth == 2;
    size_t end = offset() - (kind == Value::kNumber ? 1 : 0);  // scalars end here
    if (element) {
      cursor.keyIsId = false;
      survey.orders++;
      if (survey.spans.size() <= kMaxBatchOrders) {
        OrderSpan span;
        span.begin = container ? offset() - 1 : skip(cursor.elementFrom, ',');
        span.end = end;
        span.isObject = kind == Value::kObject;
        survey.spans.push_back(span);
      }
      cursor.elementFrom = end;
    }
    if (cursor.inBatch && cursor.depth >= 2) {
      if (OrderSpan* span = currentSpan()) {
        span->values++;
        bool isId = cursor.depth == 3 && cursor.keyIsId;
        if (isId) {
          bool isString = kind == Value::kString;
          span->idBegin = isString ? skip(cursor.idFrom, ':') : 0;
          span->idEnd = isString ? end : 0;
        }
        if (kind == Value::kString && !isId) span->longestText = std::max(span->longestText, stringBytes);
      }
    }
    if (container) {
      cursor.depth++;
      if (cursor.depth > survey.depth) survey.depth = cursor.depth;
    }
    return true;
  }

  bool leaveContainer() {
    cursor.depth--;
    if (cursor.inBatch && cursor.depth == 2) {
      if (OrderSpan* span = currentSpan()) span->end = offset();
      cursor.elementFrom = offset();
    }
    if (cursor.depth == 1) cursor.inBatch = false;  // only the orders array closes to level 1
    return true;
  }

  bool null() override { return value(Value::kLiteral); }
  bool boolean(bool) override { return value(Value::kLiteral); }
  bool number_integer(number_integer_t) override { return value(Value::kNumber); }
  bool number_unsigned(number_unsigned_t) override { return value(Value::kNumber); }
  bool number_float(number_float_t, const string_t&) override { return value(Value::kNumber); }
  bool string(string_t& text) override {
    stringBytes = text.size();
    return value(Value::kString);
  }
  bool binary(binary_t&) override { return value(Value::kLiteral); }  // not in JSON text
  bool start_object(std::size_t) override { return value(Value::kObject); }
  bool start_array(std::size_t) override { return value(Value::kArray); }
  bool end_object() override { return leaveContainer(); }
  bool end_array() override { return leaveContainer(); }

  bool key(string_t& name) override {
    if (cursor.depth == 1) cursor.keyIsOrders = name == "orders";
    if (cursor.depth >= 3 && cursor.inBatch) {
      if (OrderSpan* span = currentSpan()) span->longestText = std::max(span->longestText, name.size());
    }
    if (cursor.depth == 3 && cursor.inBatch) {
      cursor.keyIsId = name == "externalId";
      cursor.idFrom = offset();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    return false;
  }
};

}  // namespace

OrderBodySurvey surveyOrderBody(const char* data, size_t size) {
  SurveyHandler handler;
  handler.data = handler.readTo = data;
  TrackedBytes first{data, &handler.readTo};
  TrackedBytes last{data + size, &handler.readTo};
  if (!json::sax_parse(first, last, &handler)) return OrderBodySurvey();
  handler.survey.parses = true;
  return std::move(handler.survey);
}

}  // namespace pos
