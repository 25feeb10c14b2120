// Captures the console lines written while a ConsoleCapture is alive.
//
//   ConsoleCapture console;
//   pool.connect();
//   EXPECT_EQ(console.count("WARN ODBC connect[0]:"), 1);
//
// Standard output and standard error both go into one temporary file, so their lines stay
// in the order they were written. lines() gives each line as "LEVEL message", without the
// timestamp and the colours ("OK  " becomes "OK").
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// One console line as "LEVEL message": the colour sequences and the leading timestamp dropped,
// the padded level tag trimmed.
inline std::string plainConsoleLine(const std::string& line) {
  std::string s;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') i++;
      continue;
    }
    s += line[i];
  }
  size_t space = s.find(' ');
  if (space == std::string::npos) return s;
  s = s.substr(space + 1);
  if (s.compare(0, 4, "OK  ") == 0) s = "OK" + s.substr(4);
  return s;
}

inline std::vector<std::string> plainConsoleLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(plainConsoleLine(line));
  return out;
}

struct ConsoleCapture {
  std::string path;
  int savedOut = -1;
  int savedErr = -1;
  bool active = false;

  ConsoleCapture() {
    char tmpl[] = "/tmp/pos-console-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    fflush(stdout);
    fflush(stderr);
    savedOut = dup(STDOUT_FILENO);
    savedErr = dup(STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    active = true;
  }

  ~ConsoleCapture() {
    stop();
    unlink(path.c_str());
  }

  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Restores the streams; the captured lines stay readable.
  void stop() {
    if (!active) return;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    active = false;
  }

  std::string raw() const {
    fflush(stdout);
    fflush(stderr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> lines() const { return plainConsoleLines(raw()); }

  // Lines that begin with the prefix.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : lines())
      if (line.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
  }

  bool has(const std::string& line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }

  // Everything captured as one text, for failure messages.
  std::string dump() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }
};
