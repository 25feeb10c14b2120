// How SQL Server treats text, for every SQLite connection of the stand-in: the ERP's default
// case-insensitive collation and the conversion of text into datetime columns.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace erp {

// Name of the collation the schema's text columns declare.
inline constexpr const char* kCollation = "Latin1_General_CI_AS";

// Compares as SQL Server's case-insensitive, accent-sensitive collation: case folded over all of
// Unicode (U+00DC equals U+00FC), and trailing blanks ignored (SQL Server pads the shorter operand).
int compareText(const std::string& a, const std::string& b);

// Text converted to datetime as SQL Server does under SET DATEFORMAT dmy: ISO 8601 with "T" and the
// unseparated yyyymmdd are read as written; numeric forms are read day first, and a leading four-digit
// year is followed by day and month ("2024-03-05 10:00:00" is 3 May). The result is the canonical
// "yyyy-mm-dd hh:mm:ss.fff"; nothing with error 241 (text that is no date) or 242 (out of range) in
// native and SQL Server's message in message.
struct DatetimeError {
  int native = 0;
  std::string message;
};
std::optional<std::string> textToDatetime(const std::string& text, DatetimeError& error);

// Registers the collation and the SQL functions standin_datetime(x) (text converted as above, the
// error raised as "standin:22007:<native>:<message>") and standin_is_datetime(x) (1 for NULL or the
// canonical form) on a connection.
bool registerTextRules(sqlite3* db, std::string& error);

// The Failure fields coded in an SQLite error message by the stand-in's functions
// ("standin:<sqlstate>:<native>:<message>"); false for any other message.
bool decodeFunctionError(const std::string& message, std::string& sqlstate, int& native, std::string& text);

}  // namespace erp
