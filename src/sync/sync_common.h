// Helpers shared by the sync lists: numeric query parameters and result-row texts.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "http/request.h"

namespace pos {

// A query parameter read as a leading signed decimal number of 64 or 32 bits.
// Absent, without leading digits, or outside the type's range gives def.
int64_t queryInt64(const Request& request, const char* name, int64_t def);
int32_t queryInt32(const Request& request, const char* name, int32_t def);

// Text read as a decimal floating-point number; 0 when it starts with no number.
double leadingDouble(const std::string& text);

// The text of column i; empty for NULL and for a column the row does not have.
const std::string& columnText(const DbRow& row, size_t i);

// The column text as a JSON string, or null when it is empty (image hashes).
nlohmann::json textOrNull(const std::string& text);

}  // namespace pos
