#include "orders/order_body.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Where the reader stands relative to the batch. The batch is the value of the last "orders"
// member of a top-level object when that value is an array, so an earlier "orders" member is
// read past like any other value (a parsed document keeps the last of equal keys too).
struct BatchCursor {
  size_t depth = 0;          // arrays and objects open around the next value
  bool keyIsOrders = false;  // the last top-level key was "orders"
  bool inBatch = false;      // inside the orders array being read
  bool keyIsId = false;      // the last key of the current order's own members was "externalId"
};

// Compares a string token's content (between its quotes, escapes still in it) with plain ASCII
// text; the token has been validated already.
bool keyEquals(const char* p, const char* end, const char* text) {
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\\') {
      char e = *p++;
      switch (e) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          unsigned value = static_cast<unsigned>(std::strtoul(std::string(p, p + 4).c_str(), nullptr, 16));
          p += 4;
          if (value >= 0x80) return false;  // the texts compared with are ASCII
          c = static_cast<unsigned char>(value);
          break;
        }
        default: c = static_cast<unsigned char>(e); break;  // '"', '\\', '/'
      }
    }
    if (*text == '\0' || c != static_cast<unsigned char>(*text)) return false;
    text++;
  }
  return *text == '\0';
}

struct Reader {
  const char* begin;
  const char* p;
  const char* end;
  BatchCursor cursor;
  OrderBodySurvey survey;
  std::vector<bool> open;  // true for an array, innermost last

  size_t offset() const { return static_cast<size_t>(p - begin); }
  bool atEnd() const { return p == end || *p == '\0'; }  // NUL ends the text, as in the library

  void skipBlanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  }

  OrderSpan* currentSpan() {
    return survey.orders > 0 && survey.orders <= survey.spans.size() ? &survey.spans[survey.orders - 1]
                                                                     : nullptr;
  }

  // Bookkeeping before a value whose first byte is at p.
  void enterValue(bool container, bool array) {
    bool element = cursor.inBatch && cursor.depth == 2;
    if (cursor.depth == 1 && cursor.keyIsOrders) {  // a new "orders" member replaces the batch
      survey.orders = 0;
      survey.spans.clear();
      cursor.inBatch = array;
    }
    if (element) {
      cursor.keyIsId = false;
      survey.orders++;
      if (survey.spans.size() <= kMaxBatchOrders) {
        OrderSpan span;
        span.begin = offset();
        span.isObject = container && !array;
        survey.spans.push_back(span);
      }
    }
    if (cursor.inBatch && (element || cursor.depth > 2)) {
      if (OrderSpan* span = currentSpan()) {
        span->values++;
        if (cursor.depth == 3 && cursor.keyIsId) span->idBegin = span->idEnd = 0;  // for now not a string
      }
    }
    if (container) {
      open.push_back(array);
      cursor.depth++;
      if (cursor.depth > survey.depth) survey.depth = cursor.depth;
    }
  }

  // After a scalar that started at start.
  void leaveScalar(size_t start, bool isString) {
    if (!cursor.inBatch) return;
    OrderSpan* span = currentSpan();
    if (!span) return;
    if (cursor.depth == 2) span->end = offset();
    if (cursor.depth == 3 && cursor.keyIsId && isString) {
      span->idBegin = start;
      span->idEnd = offset();
    }
  }

  void leaveContainer() {
    open.pop_back();
    cursor.depth--;
    if (cursor.inBatch && cursor.depth == 2) {
      if (OrderSpan* span = currentSpan()) span->end = offset();
    }
    if (cursor.depth == 1) cursor.inBatch = false;  // only the orders array closes to level 1
  }

  void readKey(const char* content, const char* contentEnd) {
    if (cursor.depth == 1) cursor.keyIsOrders = keyEquals(content, contentEnd, "orders");
    if (cursor.depth == 3 && cursor.inBatch) cursor.keyIsId = keyEquals(content, contentEnd, "externalId");
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int codeUnit() {
    if (end - p < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; i++) {
      int digit = hexValue(p[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p += 4;
    return value;
  }

  // count continuation bytes after the lead byte, the first within [lo, hi], the rest 80..BF.
  bool continuation(int count, unsigned char lo, unsigned char hi) {
    if (end - p < count + 1) return false;
    for (int i = 1; i <= count; i++) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    p += count + 1;
    return true;
  }

  // A string token from its opening quote; p ends after the closing one.
  bool scanString() {
    p++;
    for (;;) {
      if (p >= end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p++;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        p++;
        continue;
      }
      if (c == '\\') {
        if (++p >= end) return false;
        char e = *p++;
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          continue;
        }
        if (e != 'u') return false;
        int unit = codeUnit();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {              // must be followed by a low one
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          int low = codeUnit();
          if (low < 0xDC00 || low > 0xDFFF) return false;
        }
        continue;
      }
      bool ok = false;  // UTF-8: the ranges of RFC 3629
      if (c >= 0xC2 && c <= 0xDF) ok = continuation(1, 0x80, 0xBF);
      else if (c == 0xE0) ok = continuation(2, 0xA0, 0xBF);
      else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) ok = continuation(2, 0x80, 0xBF);
      else if (c == 0xED) ok = continuation(2, 0x80, 0x9F);
      else if (c == 0xF0) ok = continuation(3, 0x90, 0xBF);
      else if (c >= 0xF1 && c <= 0xF3) ok = continuation(3, 0x80, 0xBF);
      else if (c == 0xF4) ok = continuation(3, 0x80, 0x8F);
      if (!ok) return false;
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A number token; one whose value overflows a double is refused, as the library does.
  bool scanNumber() {
    const char* start = p;
    if (*p == '-') p++;
    if (p >= end) return false;
    int64_t magnitude = 0;  // decimal digits before the point, then plus the exponent
    if (*p == '0') {
      p++;
    } else if (isDigit(*p)) {
      while (p < end && isDigit(*p)) {
        p++;
        magnitude++;
      }
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      p++;
      if (p >= end || !isDigit(*p)) return false;
      while (p < end && isDigit(*p)) p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      p++;
      bool negative = false;
      if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
      if (p >= end || !isDigit(*p)) return false;
      int64_t exponent = 0;
      while (p < end && isDigit(*p)) {
        if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
        p++;
      }
      magnitude += negative ? -exponent : exponent;
    }
    // Below 10^300 nothing overflows; near it the conversion itself decides.
    if (magnitude >= 300) return std::isfinite(std::strtod(std::string(start, p).c_str(), nullptr));
    return true;
  }

  bool literal(const char* text) {
    for (; *text; text++, p++) {
      if (p >= end || *p != *text) return false;
    }
    return true;
  }

  // A scalar at p.
  bool scalar() {
    size_t start = offset();
    char c = *p;
    bool ok = false;
    if (c == '"') {
      ok = scanString();
    } else if (c == 't') {
      ok = literal("true");
    } else if (c == 'f') {
      ok = literal("false");
    } else if (c == 'n') {
      ok = literal("null");
    } else if (c == '-' || isDigit(c)) {
      ok = scanNumber();
    }
    if (ok) leaveScalar(start, c == '"');
    return ok;
  }

  bool read() {
    if (end > begin && static_cast<unsigned char>(*p) == 0xEF) {
      if (end - p < 3 || static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF) {
        return false;
      }
      p += 3;
    }
    enum { kValue, kKey, kAfterValue } next = kValue;
    for (;;) {
      skipBlanks();
      if (next == kAfterValue && open.empty()) return atEnd();
      if (atEnd()) return false;
      if (next == kValue) {
        if (*p == '{' || *p == '[') {
          bool array = *p == '[';
          enterValue(true, array);
          p++;
          skipBlanks();
          if (p < end && *p == (array ? ']' : '}')) {
            p++;
            leaveContainer();
            next = kAfterValue;
          } else {
            next = array ? kValue : kKey;
          }
          continue;
        }
        enterValue(false, false);
        if (!scalar()) return false;
        next = kAfterValue;
      } else if (next == kKey) {
        if (*p != '"') return false;
        const char* content = p + 1;
        if (!scanString()) return false;
        readKey(content, p - 1);
        skipBlanks();
        if (p >= end || *p != ':') return false;
        p++;
        next = kValue;
      } else {
        bool array = open.back();
        if (*p == ',') {
          p++;
          next = array ? kValue : kKey;
        } else if (*p == (array ? ']' : '}')) {
          p++;
          leaveContainer();
        } else {
          return false;
        }
      }
    }
  }
};

}  // namespace

OrderBodySurvey surveyOrderBody(const char* data, size_t size) {
  Reader reader{data, data, data + size, {}, {}, {}};
  reader.survey.parses = size > 0 && reader.read();
  OrderBodySurvey survey = std::move(reader.survey);
  if (!survey.parses) survey = OrderBodySurvey();
  return survey;
}
