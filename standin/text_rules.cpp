/*
 * Compares text without regard to case or trailing blanks, turns date text into one canonical
 * datetime form, and offers both to SQLite as a collation and two SQL functions. compareText and
 * the collation callback both end in compareRaw, so C++ code and SQL order text alike. Date text
 * goes through textToDatetime, which cuts out the digit groups, settles their order and only then
 * checks the ranges. Its error leaves SQLite as one coded string, which decodeFunctionError takes
 * apart again. registerTextRules must run on a connection before SQL there can use the collation
 * or the functions.
 */
#include "text_rules.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace erp {

namespace {

size_t withoutTrailingBlanks(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// One code point from UTF-8 text; a byte that starts no valid sequence stands for itself.
uint32_t nextCodePoint(const unsigned char* s, size_t n, size_t& i) {
  unsigned char c = s[i];
  // The leading bits give the length of the sequence: 0xC3 shifted right by 5 is 6, so it starts
  // two bytes. Length 0 marks a byte that cannot start a sequence.
  int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text also counts as a single byte. The index moves on in
  // every case, which is what ends the loop in compareRaw.
  if (length <= 1 || i + static_cast<size_t>(length) > n) {
    ++i;
    return c;
  }
  // The mask keeps the payload bits of the first byte. For 0xC3 0x9C it is 0x1f and leaves 3, and
  // the next byte makes that 3 * 64 + 28 = 0xDC.
  uint32_t cp = c & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char next = s[i + static_cast<size_t>(k)];
    if ((next >> 6) != 2) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (next & 0x3f);
  }
  i += static_cast<size_t>(length);
  return cp;
}

// Created on the first call and kept for the life of the process. It is null when the system lacks
// the locale, and fold then leaves characters beyond ASCII as they are.
locale_t unicodeLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

uint32_t fold(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  locale_t locale = unicodeLocale();
  return locale ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp;
}

// Orders by folded code point, so "Ab " equals "aB" and a text that is the beginning of another
// sorts before it.
int compareRaw(const char* a, size_t an, const char* b, size_t bn) {
  an = withoutTrailingBlanks(a, an);
  bn = withoutTrailingBlanks(b, bn);
  const auto* ua = reinterpret_cast<const unsigned char*>(a);
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  size_t i = 0, j = 0;
  // Each side has its own index because code points differ in byte length.
  while (i < an && j < bn) {
    uint32_t x = fold(nextCodePoint(ua, an, i));
    uint32_t y = fold(nextCodePoint(ub, bn, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < an) return 1;
  if (j < bn) return -1;
  return 0;
}

int collate(void*, int an, const void* a, int bn, const void* b) {
  return compareRaw(static_cast<const char*>(a), static_cast<size_t>(an), static_cast<const char*>(b),
                    static_cast<size_t>(bn));
}

// Reads up to `most` digits at s[i]; the count read in `count`.
long readDigits(const std::string& s, size_t& i, size_t most, size_t& count) {
  long v = 0;
  count = 0;
  // The limit on the digits keeps the value within a long. Callers look at count, since a value of
  // 0 does not tell "0" from no digits at all.
  while (i < s.size() && count < most && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++count;
  }
  return v;
}

bool leapYear(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
long daysIn(long month, long year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// "hh:mm[:ss[.fff]]" from s[i] to the end; false when the text is not a time.
bool readTime(const std::string& s, size_t i, long& h, long& m, long& sec, long& ms) {
  size_t n = 0;
  h = readDigits(s, i, 2, n);
  if (n == 0 || i >= s.size() || s[i] != ':') return false;
  ++i;
  m = readDigits(s, i, 2, n);
  if (n == 0) return false;
  sec = ms = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    sec = readDigits(s, i, 2, n);
    if (n == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long fraction = readDigits(s, i, 3, n);
      if (n == 0) return false;
      // Scales a short fraction to milliseconds: ".5" is read as 5 with one digit and becomes 500.
      while (n < 3) {
        fraction *= 10;
        ++n;
      }
      ms = fraction;
      readDigits(s, i, 9, n);  // digits beyond milliseconds are dropped
    }
  }
  // Checks only the form. "25:00" passes here and is turned down by the range check in
  // textToDatetime.
  return i == s.size();
}

}  // namespace

int compareText(const std::string& a, const std::string& b) {
  return compareRaw(a.data(), a.size(), b.data(), b.size());
}

std::optional<std::string> textToDatetime(const std::string& input, DatetimeError& error) {
  const std::string type = "varchar";
  size_t first = input.find_first_not_of(' ');
  size_t last = input.find_last_not_of(' ');
  std::string s = first == std::string::npos ? "" : input.substr(first, last - first + 1);
  auto notADate = [&]() -> std::optional<std::string> {
    error = {241, "Conversion failed when converting date and/or time from character string."};
    return std::nullopt;
  };
  long year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0, ms = 0;
  size_t i = 0, n = 0;
  // Reading stops at the first character that is no digit, so one call tells the forms apart:
  // "20240305" gives eight digits, "2024-03-05" four.
  long a = readDigits(s, i, 8, n);
  if (n == 8 && (i == s.size() || s[i] == ' ')) {
    // yyyymmdd: never depends on the date format.
    year = a / 10000;
    // 20240305 / 100 % 100 is 3, the month.
    month = a / 100 % 100;
    day = a % 100;
    if (i < s.size() && !readTime(s, i + 1, h, m, sec, ms)) return notADate();
  } else if ((n == 1 || n == 2 || n == 4) && i < s.size() && std::strchr("-/.", s[i])) {
    char sep = s[i++];
    size_t firstDigits = n;
    long b = readDigits(s, i, 4, n);
    // Both separators must be the same, so "5-3/2024" is no date.
    if (n == 0 || n > 2 || i >= s.size() || s[i] != sep) return notADate();
    ++i;
    long c = readDigits(s, i, 4, n);
    size_t thirdDigits = n;
    if (n == 0) return notADate();
    bool iso = firstDigits == 4 && sep == '-' && i < s.size() && s[i] == 'T';
    if (i < s.size() && !(s[i] == ' ' || iso)) return notADate();
    if (i < s.size() && !readTime(s, i + 1, h, m, sec, ms)) return notADate();
    if (firstDigits == 4) {
      year = a;
      // ISO 8601 with "T" is read as written; otherwise a leading year is followed by day, month
      // under a day-first date format.
      month = iso ? b : c;
      day = iso ? c : b;
      if (thirdDigits > 2) return notADate();
    } else {
      day = a;
      month = b;
      // Two-digit years below 50 belong to this century: 49 becomes 2049 and 50 becomes 1950.
      if (thirdDigits == 2) c += c < 50 ? 2000 : 1900;
      else if (thirdDigits != 4) return notADate();
      year = c;
    }
  } else {
    return notADate();
  }
  // The month is tested before daysIn uses it, so the order of these terms matters. "30.02.2024"
  // ends here with 242, because its form is right but February 2024 has 29 days.
  if (year < 1753 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || h > 23 ||
      m > 59 || sec > 59) {
    error = {242, "The conversion of a " + type +
                      " data type to a datetime data type resulted in an out-of-range value."};
    return std::nullopt;
  }
  char out[96];
  std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", year, month, day, h, m, sec, ms);
  return std::string(out);
}

bool registerTextRules(sqlite3* db, std::string& error) {
  int rc = sqlite3_create_collation(db, kCollation, SQLITE_UTF8, nullptr, collate);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(
        db, "standin_datetime", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
          // Values that are not text, NULL included, pass through unchanged.
          if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
            sqlite3_result_value(ctx, argv[0]);
            return;
          }
          std::string text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                           static_cast<size_t>(sqlite3_value_bytes(argv[0])));
          DatetimeError failure;
          std::optional<std::string> converted = textToDatetime(text, failure);
          if (!converted) {
            std::string message = "standin:22007:" + std::to_string(failure.native) + ":" + failure.message;
            sqlite3_result_error(ctx, message.c_str(), -1);
            return;
          }
          // SQLite must take its own copy, as the converted string ends with this call.
          sqlite3_result_text(ctx, converted->c_str(), static_cast<int>(converted->size()), SQLITE_TRANSIENT);
        },
        nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(
        db, "standin_is_datetime", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
          int type = sqlite3_value_type(argv[0]);
          bool ok = type == SQLITE_NULL;
          if (type == SQLITE_TEXT) {
            const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            unsigned y, mo, d, h, mi, s, f;
            char end;
            // Seven conversions mean that the numbers were read and no character followed them.
            // The length rules out shorter groups such as "2024-3-5", which the scan alone would
            // accept.
            ok = std::strlen(t) == 23 &&
                 std::sscanf(t, "%4u-%2u-%2u %2u:%2u:%2u.%3u%c", &y, &mo, &d, &h, &mi, &s, &f, &end) == 7;
          }
          sqlite3_result_int(ctx, ok ? 1 : 0);
        },
        nullptr, nullptr);
  if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// In "standin:22007:241:text" the prefix takes 8 characters and the next colons are at 13 and 17.
// Whatever follows the second of them is the message, further colons included. The outputs stay
// untouched when the result is false.
bool decodeFunctionError(const std::string& message, std::string& sqlstate, int& native, std::string& text) {
  if (message.rfind("standin:", 0) != 0) return false;
  size_t a = message.find(':', 8);
  if (a == std::string::npos) return false;
  size_t b = message.find(':', a + 1);
  if (b == std::string::npos) return false;
  sqlstate = message.substr(8, a - 8);
  native = std::atoi(message.substr(a + 1, b - a - 1).c_str());
  text = message.substr(b + 1);
  return true;
}

}  // namespace erp
