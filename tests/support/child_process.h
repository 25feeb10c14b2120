// A command run with its standard input and output on pipes, for talking to interactive tools
// such as `openssl s_client`.
//
// Usage:
//   support::ChildProcess client;
//   ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", "127.0.0.1:4443"}));
//   ASSERT_TRUE(client.waitForOutput("Verify return code"));  // standard output and error
//   client.write("R\n");
//   EXPECT_TRUE(client.waitForExit(5000));
//
// Every wait has a deadline; the destructor kills a process that is still running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

struct ChildProcess {
  pid_t pid = -1;
  int exitStatus = -1;  // exit code, or 128 + signal, once reaped
  std::string output;   // standard output and standard error as read so far

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up in PATH.
  bool start(const std::vector<std::string>& argv);
  bool write(const std::string& bytes);
  // Reads until text appears after the first `from` bytes of output; false at the deadline
  // or when the output ends first.
  bool waitForOutput(const std::string& text, int timeoutMs = 10000, size_t from = 0);
  // Reads until the output ends and the process has exited; false at the deadline.
  bool waitForExit(int timeoutMs = 10000);

 private:
  bool readSome(int timeoutMs);  // false on end of output or timeout
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
};

}  // namespace support
