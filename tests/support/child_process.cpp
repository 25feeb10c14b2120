/*
 * Starts a command with fork and exec and talks to it over two pipes, one for its input and one
 * carrying its standard output and error together. Both waits collect output through one
 * poll-and-read step, which appends to a shared buffer and notes when the pipe ends. start() comes
 * first, since it sets the descriptors and process id the rest relies on. The process is reaped by
 * waitForExit(), or else by the destructor.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/deadline.h"

namespace support {

ChildProcess::~ChildProcess() {
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  // exitStatus stays -1 until the process is reaped; after that its pid may belong to another
  // process and must not be signalled.
  if (pid > 0 && exitStatus < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC closes the original ends at exec; the copies made by dup2 do not carry the flag and
  // stay open.
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    dup2(fromChild[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(toChild[0]);
  // While the parent held this write end, reading would never reach the end of output.
  close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  return pid > 0;
}

bool ChildProcess::write(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n = ::write(input_, bytes.data() + offset, bytes.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<size_t>(n);
  }
  return true;
}

bool ChildProcess::readSome(int timeoutMs) {
  if (ended_) return false;
  pollfd p{output_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  char buffer[4096];
  ssize_t n;
  do {
    n = read(output_, buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  output.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs, size_t from) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output.find(text, from) == std::string::npos) {
    if (!readSome(msLeft(deadline))) return output.find(text, from) != std::string::npos;
  }
  return true;
}

bool ChildProcess::waitForExit(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_ && msLeft(deadline) > 0) readSome(msLeft(deadline));
  if (!ended_) return false;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (done < 0 || msLeft(deadline) == 0) return false;
    poll(nullptr, 0, 5);
  }
}

}  // namespace support
