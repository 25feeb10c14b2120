// Where the log benchmarks' lines go: the console to /dev/null, log files to a temporary
// directory, so the figures are the cost of formatting and of the write calls.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// One temporary directory per process for the benchmarks' log files.
inline const std::string& logDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/pos-bench-log-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

// Keeps a log file from growing without bound over millions of lines.
inline void truncateLogFile(FILE* file) {
  if (file && ftruncate(fileno(file), 0) != 0) abort();
}

// Points standard output at /dev/null while alive, so that console lines cost their write but
// no terminal; the benchmark's report is written after.
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

}  // namespace bench
