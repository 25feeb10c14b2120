// Running numbers and table keys taken from the ERP, and the date placeholders of a number.

#include "orders/running_numbers.h"

#include <stdexcept>

#include "orders/order_defaults.h"

namespace pos {

namespace {

// Raises the counter and reads it back in one statement, so concurrent ERP clients never
// share a number; the row stays locked until the order's transaction ends.
const char* const kRunningNumberSql =
    "DECLARE @n INT, @cPrefix NVARCHAR(50), @cSuffix NVARCHAR(50);"
    "UPDATE dbo.tLaufendeNummern SET @n = nNummer = nNummer + 1, @cPrefix = cPrefix, "
    "@cSuffix = cSuffix WHERE kLaufendeNummer = ?;"
    "SELECT @n AS nNummer, @cPrefix AS cPrefix, @cSuffix AS cSuffix";

// dbo.tpk keeps the next free key: the stored value is handed out, then raised.
const char* const kTableKeySql =
    "DECLARE @pk INT;UPDATE dbo.tpk SET @pk = nummer, nummer = nummer + 1, dChanged = GETDATE() "
    "WHERE cName = ?;SELECT @pk AS pk";

std::string twoDigits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

// 0-11 for months 1-12; never out of the tables' bounds, whatever the caller passes.
int monthIndex(int month) { return ((month - 1) % 12 + 12) % 12; }

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Day of the year (1 January = 1) from year, month (1-12) and day.
int dayOfYear(int year, int month, int day) {
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int d = kDaysBefore[monthIndex(month)] + day;
  return (month > 2 && isLeapYear(year)) ? d + 1 : d;
}

// ISO weekday (Monday = 1 ... Sunday = 7) of a proleptic Gregorian date.
int isoWeekday(int year, int month, int day) {
  static const int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  int sunday0 =
      ((year + year / 4 - year / 100 + year / 400 + kMonthOffset[monthIndex(month)] + day) % 7 + 7) % 7;
  return sunday0 == 0 ? 7 : sunday0;
}

// (day of year - ISO weekday + 10) / 7, at least 1: the ISO week wherever the ISO year is the
// calendar year; early January days of the previous ISO year give 1, late December days of
// the next ISO year give 53.
int weekOfYear(int year, int month, int day) {
  int week = (dayOfYear(year, month, day) - isoWeekday(year, month, day) + 10) / 7;
  return week < 1 ? 1 : week;
}

void replaceAll(std::string& text, const char* token, const std::string& replacement) {
  const std::string needle(token);
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), replacement);
    pos += replacement.size();
  }
}

}  // namespace

std::string nextRunningNumber(DbConnection* conn, int kLaufendeNummer, const std::tm& date) {
  DbRows rows;
  bool ok = conn->pool->execute(conn, kRunningNumberSql, {sqlInt(kLaufendeNummer)}, rows);
  if (!ok || rows.empty() || rows.front().size() < 3 || rows.front()[0].kind == ColumnKind::null)
    throw std::runtime_error("dbo.tLaufendeNummern has no row " + std::to_string(kLaufendeNummer));

  const DbRow& row = rows.front();
  int32_t number = columnToInt(row[0], "nNummer");
  return expandNumberPlaceholders(row[1].text, date) + std::to_string(number) +
         expandNumberPlaceholders(row[2].text, date);
}

std::string expandNumberPlaceholders(const std::string& text, const std::tm& date) {
  if (text.empty()) return text;
  int year = date.tm_year + 1900, month = date.tm_mon + 1, day = date.tm_mday;

  std::string result = text;
  replaceAll(result, "<J>", std::to_string(year));
  replaceAll(result, "<M>", twoDigits(month));
  replaceAll(result, "<T>", twoDigits(day));
  replaceAll(result, "<K>", twoDigits(weekOfYear(year, month, day)));
  return result;
}

int nextTableKey(DbConnection* conn, const std::string& tableName) {
  DbRows rows;
  bool ok = conn->pool->execute(conn, kTableKeySql, {sqlText(tableName)}, rows);
  if (!ok || rows.empty() || rows.front().empty() || rows.front()[0].kind == ColumnKind::null)
    throw std::runtime_error("dbo.tpk has no row for table '" + tableName + "'");
  return columnToInt(rows.front()[0], "pk");
}

}  // namespace pos
