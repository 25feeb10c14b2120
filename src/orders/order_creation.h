// One POS order turned into one ERP order, written in one transaction.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pos {

struct OrderIntake;

// Creates the ERP order for a POS order and returns {"orderId": kAuftrag, "orderNumber":
// cAuftragsNr}, both as text; a re-sent order that is already mapped returns the earlier
// order and writes nothing. Reads the settings into the record first, then leases one
// connection of its pool for the whole call; everything after the mapping lookup and the
// defaults is one transaction, rolled back on any failure before the exception
// (std::runtime_error with the message, or the JSON library's type error) is passed on.
nlohmann::json createOrder(OrderIntake& intake, const nlohmann::json& order);

// The POS order id of an externalId: the decimal integer at its start, 0 when there is none
// or it does not fit 32 bits.
int32_t posOrderIdOf(const std::string& externalId);

// creationDate as local date and time ("YYYY-MM-DD hh:mm:ss", a "T" or a blank between date
// and time, anything after the seconds ignored), with weekday and day of the year derived.
// Nothing when the text does not match.
std::optional<std::tm> parseCreationDate(const std::string& text);

// The order's creation time: the parsed creationDate, or the current local time when it is
// empty or does not match.
std::tm orderCreationTime(const std::string& creationDate);

// "%Y-%m-%dT%H:%M:%S": ISO 8601 with "T", which SQL Server reads the same under every date format
// (a blank instead of the "T" is read year-day-month under a day-first login language).
std::string formatCreationTime(const std::tm& time);

}  // namespace pos
