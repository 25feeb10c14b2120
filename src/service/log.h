// Console log, request and order log files, and the masking of secrets.
//
// Every line is written with one write call and is on the terminal or in the file when the call
// returns. Control bytes (below 0x20, and 0x7F, NUL included) of the texts written into a line
// are escaped the way a JSON string escapes them ("\n", "\r", "\t", "\b", "\f", else "\u00XX"),
// and so are the line breaks of Unicode in UTF-8, NEL, U+2028 and U+2029 ("\u0085", "\u2028",
// "\u2029"), so outside text cannot end a line early or forge one for any reader, and compact
// JSON in a line stays the same JSON. Nothing else is escaped, backslashes included.
//
// Each value written into a line (a "%s" argument of logMessage, the fields of the request and
// order lines, each string of the JSON texts they carry) is cut after kLogValueBytes bytes, on a
// UTF-8 character boundary, and "...[N bytes]" with its full length N follows the cut. A JSON
// string is cut inside its quotes and not inside an escape, so the JSON text stays JSON; its
// length is that of its text between the quotes.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pos {

enum class LogLevel { INFO = 0, OK = 1, WARN = 2, ERROR = 3 };

constexpr size_t kLogValueBytes = 1024;

// One console line: grey local time, coloured level tag, the formatted message (escaped). The
// message is formatted by printf's rules, except that a "%.*s" argument is exactly that many
// bytes, NUL bytes included, so a std::string goes in whole as (int)size(), data().
void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of a line's time and the second of the clock it was formatted for.
struct LineClock {
  time_t second = -1;
  char text[32] = {};
  size_t size = 0;
};

// What a writer of many console lines keeps from one to the next: the line's buffer and its
// time, so that a line allocates nothing and its time is formatted once a second.
struct ConsoleLine {
  std::string text;
  LineClock clock;
};

// The console line of an answered request, as logMessage(LogLevel::INFO, "%s %s %s %d %dms", ...) writes
// it, or with a preview "%s %s %s %d %dms [%zu bytes] %.*s", built without printf, in the
// caller's console line.
void logRequestLine(ConsoleLine& console, const std::string& ip, const std::string& method, const std::string& uri,
                    int status, int ms, size_t bodyBytes, const char* preview,
                    size_t previewLength);


// Current local time as "%Y-%m-%d %H:%M:%S".
std::string currentTimestamp();
// The same, formatted anew only when the clock's second has passed since the caller's last call.
std::string currentTimestamp(LineClock& clock);

struct LogFile {
  FILE* file = nullptr;  // opened for appending; written through its descriptor, never through stdio
  std::mutex mutex;      // guards everything below, the line being built included
  std::string line;      // the line being built, kept for the next one
  LineClock clock;
  int count = 0;  // lines requested so far; the order log's running number
  std::string path;
  bool failing = false;  // the last write failed and was reported; the next failure stays quiet
  bool midLine = false;  // the last write was cut off inside a line
};

void openRequestLog(LogFile& log, const std::string& path);
void openOrderLog(LogFile& log, const std::string& path);
void closeRequestLog(LogFile& log);
void closeOrderLog(LogFile& log);
// Opens an open log's path anew and writes the next lines there, for a rotation that has renamed
// the file; the file open before stays in use, with a WARN, when the path cannot be opened.
void reopenLog(LogFile& log);

// A failed or short write gives one WARN naming the file and the error, until a line is written
// whole again; the line after a cut-off one starts on a line of its own.
void writeRequestLog(LogFile& log, const std::string& ip, const std::string& method,
                     const std::string& uri, int status, int ms, const std::string& body);
// The order line masks the string values of authToken and authCode members in the order's JSON,
// as maskBodySecrets does; the request line writes the body as given.
void writeOrderLog(LogFile& log, const std::string& orderJson, const std::string& externalId);
// The same line for the order's compact dump (dump(-1, ' ', false, replace)).
void writeOrderDocumentLog(LogFile& log, const nlohmann::json& order, const std::string& externalId);

std::string maskSecretValue(const std::string& value);
std::string maskUriSecrets(const std::string& uri);
std::string maskBodySecrets(const std::string& body);
// False when the body holds no member name that maskBodySecrets masks, so it would come back
// unchanged.
bool bodyMayHoldSecrets(const std::string& body);

}  // namespace pos
