// Points standard output at /dev/null while alive, so that console lines cost their write but
// no terminal; the benchmark's report is written after.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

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
