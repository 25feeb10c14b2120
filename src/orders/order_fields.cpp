/*
 * Turns loosely typed JSON members into numbers, flags and text. The numeric readers branch on the
 * JSON type and end in one saturating conversion to int, while the member readers return
 * references into the caller's document or to a fallback. Such a reference is valid only while the
 * document it points into stays alive and unchanged.
 */
#include "orders/order_fields.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "service/numbers.h"

namespace pos {

namespace {

// Saturates instead of overflowing; the caller has ruled out NaN and infinities.
int clampToInt(double value) {
  // The range is tested before the cast because converting an out-of-range double to int is
  // undefined behaviour; 3e9 gives 2147483647.
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);  // truncates toward zero
}

int clampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Any JSON number as an int32; the caller has checked is_number(). A float that is not finite
// (only a document built in code can hold one) counts as 0.
int numberToInt(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer() is also true for unsigned values; read as
  // int64, one above 2^63 would turn negative and clamp to the wrong end.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  if (value.is_number_integer()) return clampToInt(value.get<int64_t>());
  double d = value.get<double>();
  return std::isfinite(d) ? clampToInt(d) : 0;
}

}  // namespace

double jsonToDouble(const nlohmann::json& value, double defaultValue) {
  if (value.is_number()) {
    double number = value.get<double>();
    return std::isfinite(number) ? number : defaultValue;
  }
  if (!value.is_string()) return defaultValue;

  std::string text = value.get<std::string>();
  if (text.empty()) return defaultValue;
  for (char& c : text)
    if (c == ',') c = '.';
  const char* begin = text.c_str();
  // strtod alone would also accept "nan", "inf" and hexadecimal text, so the start is checked
  // first; "2,5 kg" arrives here as "2.5 kg" and gives 2.5.
  if (!startsWithDecimal(begin)) return defaultValue;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a leftover ERANGE would reject a
  // good number.
  errno = 0;
  double parsed = strtod(begin, &end);
  if (end == begin || errno == ERANGE || !std::isfinite(parsed)) return defaultValue;
  return parsed;
}

int jsonFieldToInt(const nlohmann::json& object, const char* key, int defaultValue) {
  if (!object.is_object()) return defaultValue;
  auto it = object.find(key);
  if (it == object.end()) return defaultValue;

  const nlohmann::json& value = *it;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested here because numberToInt would turn such a float into 0 instead of the caller's
  // default.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return defaultValue;
  if (value.is_number()) return numberToInt(value);
  if (value.is_string()) {
    // Text does not saturate as numbers do: the number 3000000000 gives 2147483647, the text
    // "3000000000" the default.
    return leadingInt32(value.get_ref<const std::string&>()).value_or(defaultValue);
  }
  return defaultValue;
}

// A missing switch means true, but one that is present and not recognised, null included, means
// false.
bool shouldDeliver(const nlohmann::json& order) {
  if (!order.is_object()) return true;
  auto settings = order.find("settings");
  if (settings == order.end() || !settings->is_object()) return true;
  auto deliver = settings->find("deliver");
  if (deliver == settings->end()) return true;

  if (deliver->is_boolean()) return deliver->get<bool>();
  // The fraction is dropped before the test, so 0.5 counts as 0 and gives false.
  if (deliver->is_number()) return numberToInt(*deliver) != 0;
  if (deliver->is_string()) {
    std::string text = asciiLower(deliver->get<std::string>());
    return text == "true" || text == "1";
  }
  return false;
}

const nlohmann::json& jsonMember(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const nlohmann::json& addressMember(const nlohmann::json& order, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // find() on a value that is not an object gives end(), so that case also yields the empty
  // object; a member that is present but null comes back as null.
  auto it = order.find(key);
  return it == order.end() ? kEmpty : *it;
}

// The result may refer to `fallback` itself, so a caller that keeps the reference must not pass a
// temporary.
const std::string& textMember(const nlohmann::json& object, const char* key,
                              const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    (void)object.value(key, fallback);  // throws for a member that is not a string
    return fallback;
  }
  return it->get_ref<const std::string&>();
}

std::string asciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace pos
