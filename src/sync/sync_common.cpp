/*
 * Turns query parameters and column texts into numbers, with a fallback for unreadable input. The
 * query readers hand def to queryParam as text, so an absent parameter passes through the same
 * parsing as a sent one.
 */
#include "sync/sync_common.h"

#include <cstdlib>

#include "http/response.h"
#include "service/settings.h"

int64_t leadingInt64Or(const std::string& text, int64_t def) {
  long long value = 0;
  return parseLeadingInt64(text, value) ? static_cast<int64_t>(value) : def;
}

int64_t queryInt64(const Request& request, const char* name, int64_t def) {
  return leadingInt64Or(queryParam(request, name, std::to_string(def)), def);
}

int32_t queryInt32(const Request& request, const char* name, int32_t def) {
  int32_t value = 0;
  return parseLeadingInt32(queryParam(request, name, std::to_string(def)), value) ? value : def;
}

double leadingDouble(const std::string& text) {
  // strtod gives 0 when nothing can be read, which is the rule for an empty column.
  return std::strtod(text.c_str(), nullptr);
}

const std::string& columnText(const DbRow& row, size_t i) {
  // Static, so the reference returned for a missing column outlives the call; otherwise it points
  // into row and lives no longer than that.
  static const std::string empty;
  return i < row.size() ? row[i].text : empty;
}

nlohmann::json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}
