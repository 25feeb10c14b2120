// Console log, request and order log files, and the masking of secrets.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

enum LogLevel { INFO = 0, OK = 1, WARN = 2, ERROR = 3 };

// One console line: grey local time, coloured level tag, the formatted message.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Current local time as "%Y-%m-%d %H:%M:%S".
std::string currentTimestamp();

struct LogFile {
  FILE* file = nullptr;
  std::mutex mutex;
  int count = 0;  // lines requested so far; the order log's running number
};

extern LogFile requestLog;
extern LogFile orderLog;

void openRequestLog(LogFile& log, const std::string& path);
void openOrderLog(LogFile& log, const std::string& path);
void closeRequestLog(LogFile& log);
void closeOrderLog(LogFile& log);

void writeRequestLog(LogFile& log, const std::string& ip, const std::string& method,
                     const std::string& uri, int status, int ms, const std::string& body);
void writeOrderLog(LogFile& log, const std::string& orderJson, const std::string& externalId);

std::string maskSecretValue(const std::string& value);
std::string maskUriSecrets(const std::string& uri);
std::string maskBodySecrets(const std::string& body);
