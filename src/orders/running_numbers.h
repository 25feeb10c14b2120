// Running numbers and table keys taken from the ERP, and the date placeholders of a number.
#pragma once

#include <ctime>
#include <string>

#include "db/pool.h"

namespace pos {

// Raises the counter row of dbo.tLaufendeNummern and returns prefix + number + suffix with
// the date placeholders filled. Throws std::runtime_error
// "dbo.tLaufendeNummern has no row <key>" when the counter cannot be taken.
std::string nextRunningNumber(DbConnection* conn, int kLaufendeNummer, const std::tm& date);

// Replaces <J> (year), <M> (month, 2 digits), <T> (day, 2 digits) and <K> (week, 2 digits).
// Only tm_year, tm_mon and tm_mday are read: weekday and day of the year follow from them.
std::string expandNumberPlaceholders(const std::string& text, const std::tm& date);

// Takes the next free key of a table from dbo.tpk. Throws std::runtime_error
// "dbo.tpk has no row for table '<name>'" when no key can be taken.
int nextTableKey(DbConnection* conn, const std::string& tableName);

}  // namespace pos
