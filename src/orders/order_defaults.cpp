#include "orders/order_defaults.h"

#include <stdexcept>

#include "service/settings.h"

OrderSettings orderSettings;
std::unique_ptr<OrderDefaults> orderDefaultsCache;

namespace {

const char* const kDefaultsSql =
    "SELECT (SELECT MAX(kFirmaHistory) FROM dbo.tFirmaHistory) AS kFirmaHistory, "
    "(SELECT MIN(kVersandArt) FROM dbo.tVersandArt) AS kVersandArt, "
    "(SELECT TOP 1 kKundenGruppe FROM dbo.tKundenGruppe ORDER BY nStandard DESC, kKundenGruppe) "
    "AS kKundengruppe, "
    "(SELECT CASE WHEN EXISTS (SELECT 1 FROM dbo.tPlattform WHERE nPlattform = ?) THEN ? ELSE 1 "
    "END) AS kPlattform";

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

void loadOrderSettings() {
  orderSettings.kBenutzer = envInt("ZARN_KBENUTZER", 1);
  orderSettings.kFirmaHistory = envInt("ZARN_KFIRMAHISTORY", 0);
  orderSettings.kSprache = envInt("ZARN_KSPRACHE", 1);
  orderSettings.kPlattform = envInt("ZARN_KPLATTFORM", 7);
  orderSettings.kVersandArt = envInt("ZARN_KVERSANDART", 0);
  orderSettings.kKundengruppe = envInt("ZARN_KKUNDENGRUPPE", 0);
  orderSettings.orderNumberSequence = envInt("ZARN_ORDER_NUMBER_SEQUENCE", 3);
  orderSettings.customerNumberSequence = envInt("ZARN_CUSTOMER_NUMBER_SEQUENCE", 6);
}

int32_t columnToInt(const DbColumn& column, const char* what) {
  int32_t value = 0;
  if (!parseLeadingInt32(column.text, value))
    throw std::runtime_error(std::string(what) + " is not a decimal integer");
  return value;
}

const OrderDefaults* loadOrderDefaults(DbConnection* conn) {
  if (orderDefaultsCache) return orderDefaultsCache.get();

  OrderDefaults defaults{orderSettings.kFirmaHistory, orderSettings.kVersandArt,
                         orderSettings.kKundengruppe, orderSettings.kPlattform};
  DbRows rows;
  if (!DbPool::instance().execute(conn, kDefaultsSql,
                                  {sqlInt(orderSettings.kPlattform), sqlInt(orderSettings.kPlattform)},
                                  rows))
    // Caching the bare settings here would keep zero keys for the rest of the run.
    throw std::runtime_error("order defaults query failed");

  if (!rows.empty()) {
    const DbRow& row = rows.front();
    int32_t* fields[4] = {&defaults.kFirmaHistory, &defaults.kVersandArt, &defaults.kKundengruppe,
                          &defaults.kPlattform};
    const char* names[4] = {"kFirmaHistory", "kVersandArt", "kKundengruppe", "kPlattform"};
    for (size_t i = 0; i < 4 && i < row.size(); i++)
      if (!row[i].text.empty()) *fields[i] = columnToInt(row[i], names[i]);
  }
  if (orderSettings.kFirmaHistory >= 1) defaults.kFirmaHistory = orderSettings.kFirmaHistory;
  if (orderSettings.kVersandArt >= 1) defaults.kVersandArt = orderSettings.kVersandArt;
  if (orderSettings.kKundengruppe >= 1) defaults.kKundengruppe = orderSettings.kKundengruppe;

  orderDefaultsCache = std::make_unique<OrderDefaults>(defaults);
  return orderDefaultsCache.get();
}

std::string nextRunningNumber(DbConnection* conn, int kLaufendeNummer, const std::tm& date) {
  DbRows rows;
  bool ok = DbPool::instance().execute(conn, kRunningNumberSql, {sqlInt(kLaufendeNummer)}, rows);
  if (!ok || rows.empty() || rows.front().size() < 3 || rows.front()[0].kind == 0)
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
  bool ok = DbPool::instance().execute(conn, kTableKeySql, {sqlText(tableName)}, rows);
  if (!ok || rows.empty() || rows.front().empty() || rows.front()[0].kind == 0)
    throw std::runtime_error("dbo.tpk has no row for table '" + tableName + "'");
  return columnToInt(rows.front()[0], "pk");
}
