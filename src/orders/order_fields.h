// Lenient readers of numeric order fields and of the delivery switch, and ASCII case helpers.
// None of them throws; each falls back to the caller's default.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pos {

// A finite number, or a string starting with a decimal one (a decimal comma is read as a
// point; trailing text is ignored). Null, an absent member (pass null), unreadable text
// ("nan", "inf" and hexadecimal texts included), an out-of-range or non-finite value and any
// other JSON type give the default.
double jsonToDouble(const nlohmann::json& value, double defaultValue);

// The member `key` of an object read as a signed 32-bit integer: integers as they are
// (clamped to the 32-bit range), floats without their fraction, booleans as 1/0, strings by
// their leading decimal integer. A missing member, null, objects, arrays, a non-finite float
// and unreadable or out-of-range text give the default.
int jsonFieldToInt(const nlohmann::json& object, const char* key, int defaultValue);

// Whether the order asks to be delivered at once: order["settings"]["deliver"], true when
// either level is missing.
bool shouldDeliver(const nlohmann::json& order);

// The member of an object, or null when the value is not an object or has no such member:
// the argument that jsonToDouble expects for an absent member.
const nlohmann::json& jsonMember(const nlohmann::json& object, const char* key);

// An address member of an order (an object), read in place: its value of whatever JSON type,
// or an empty object when the order has none. An address can hold as many members as an order
// may, so it is never copied.
const nlohmann::json& addressMember(const nlohmann::json& order, const char* key);

// The string member `key` of an object, read in place, or `fallback` when the object has none.
// A member that is not a string fails with the JSON library's type error, as value() with a
// string default does; a text member can be as long as the body, so it is never copied here.
const std::string& textMember(const nlohmann::json& object, const char* key,
                              const std::string& fallback);

// Byte-wise case mapping in the C locale: only ASCII letters change.
std::string asciiUpper(std::string text);
std::string asciiLower(std::string text);

}  // namespace pos
