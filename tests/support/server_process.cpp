/*
 * Runs the server binary as a forked child inside a temporary directory and watches it from
 * outside. The child's standard output and error go to files there, and waiting means rereading
 * those files or asking waitpid() without blocking, every few milliseconds until a deadline.
 * launch() prepares certificates, port, environment and arguments and then forks; start() adds the
 * wait for the ready lines and the retry on another port. The pair pid and exitStatus carries the
 * state: a child counts as alive while pid is positive and exitStatus is negative, and running()
 * is where it gets reaped.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {

namespace {

const char* const kListeningLine = "HTTPS server listening on";
// Written right after the signal handlers are installed: from here on SIGTERM and SIGINT shut
// the server down cleanly instead of ending it at once.
const char* const kReadyLine = "INFO\x1b[0m pairing code: ";
const int kPollIntervalMs = 5;

// Variables of the test's own environment that the server keeps: the search path and the
// sanitizer settings, so a sanitizer build reports the same way in both processes.
const char* const kInheritedVariables[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                           "LSAN_OPTIONS", "TZ"};

using Clock = std::chrono::steady_clock;

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Maps a wait status to one number: exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy of the
// pattern. An empty TMPDIR counts as unset. A failure gives "", which launch() refuses.
std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pos-bridge-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

}  // namespace

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char* serverBinary() { return POS_BRIDGE_BINARY; }

// The field must include its colon: atol() then skips the blanks after it and stops at the unit,
// so "VmRSS:    5120 kB" gives 5120.
long procStatusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Counts descriptors whose /proc link reads "socket:[inode]". A process that is gone or a
// directory that cannot be opened gives 0, because the error code overload leaves the iteration
// empty.
int openSocketCount(pid_t pid) {
  int count = 0;
  std::error_code error;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The port is
// released again on return, so another process can take it before the server does. 0 means
// failure.
int findFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The argument pointers refer to the caller's strings, which stay alive through the fork and exec.
// A command that cannot be executed yields 127.
int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(args[0], args.data());
    // _exit() skips the exit handlers and the stdio buffers copied from the test process, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return decodeStatus(status);
}

// Needs the openssl tool in PATH; without it runCommand() gives 127 and the result is false.
// -nodes leaves the key without a passphrase, so loading it needs no prompt.
bool writeSelfSignedCertificate(const std::string& directory) {
  std::filesystem::create_directories(directory);
  // An EC key is made in a few milliseconds, an RSA key takes far longer.
  return runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                     "/CN=localhost", "-keyout", directory + "/key.pem", "-out",
                     directory + "/cert.pem"}) == 0;
}

ServerProcess::ServerProcess() : dir(makeTempDir()) {}

ServerProcess::~ServerProcess() {
  if (pid > 0 && exitStatus < 0) {
    kill(pid, SIGKILL);
    // Reaps the killed child before its working directory is removed.
    waitForExit(10000);
  }
  if (terminal >= 0) close(terminal);
  // POS_KEEP_TEST_DIRS keeps the directory for inspection as soon as it is set, even to an empty
  // value.
  if (!dir.empty() && !std::getenv("POS_KEEP_TEST_DIRS")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

bool ServerProcess::start(const EnvList& env) {
  ServerOptions options;
  options.env = env;
  return start(options);
}

bool ServerProcess::start(const ServerOptions& options) {
  // The free port can be taken by someone else before the server binds it; then try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!launch(options)) return false;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.startTimeoutMs);
    while (Clock::now() < deadline) {
      std::string out = stdoutText();
      size_t listening = out.find(kListeningLine);
      // The second search begins at the listening line, so a pairing code line printed before it
      // does not count as ready.
      if (listening != std::string::npos && out.find(kReadyLine, listening) != std::string::npos)
        return true;
      if (!running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
    if (running()) return false;  // deadline passed
    // A lost race for the port is the one failure worth another attempt; other early exits would
    // just repeat. Each attempt gets the full startTimeoutMs.
    if (stderrText().find("address already in use") == std::string::npos) return false;
  }
  return false;
}

bool ServerProcess::launch(const ServerOptions& options) {
  if (dir.empty()) return false;
  // exitStatus changes only when running() reaps the child, so a process that has exited but was
  // not polled since still blocks a new launch.
  if (pid > 0 && exitStatus < 0) return false;  // still running
  // A relaunch in the same directory keeps the certificate from the first launch.
  if (options.writeCertificates && !std::filesystem::exists(dir + "/certs/cert.pem") &&
      !writeSelfSignedCertificate(dir + "/certs")) {
    return false;
  }
  if (!options.envFile.empty() && !writeText(dir + "/.env", options.envFile)) return false;
  port = findFreePort();
  if (port == 0) return false;

  // The environment is built from nothing instead of copied, so settings in the tester's shell
  // cannot change the server's behaviour. The order of insertion sets the precedence.
  EnvList env;
  for (const char* name : kInheritedVariables) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  env.emplace_back("PORT", std::to_string(port));
  env.emplace_back("BIND_ADDRESS", "127.0.0.1");
  for (const auto& entry : options.env) env.push_back(entry);
  // Later entries win: keep only the last occurrence of each name.
  std::vector<std::string> envText;
  for (size_t i = 0; i < env.size(); ++i) {
    bool overridden = false;
    // With PORT=40001 added above and PORT=8443 in options.env, the first entry finds a later one
    // of the same name and is dropped. The port member keeps 40001.
    for (size_t j = i + 1; j < env.size(); ++j) overridden |= env[j].first == env[i].first;
    if (!overridden) envText.push_back(env[i].first + "=" + env[i].second);
  }
  std::vector<char*> envp;
  // These pointers refer into envText, which must not change or grow from here until execve().
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Strings and arrays are made ready before fork(): if another thread holds the allocator's lock
  // at that moment, the child's copy of the lock is never released and an allocation there would
  // hang.
  std::string binary = options.binary.empty() ? serverBinary() : options.binary;
  std::vector<char*> argv = {binary.data(), nullptr};
  std::string outPath = dir + "/stdout.txt";
  std::string errPath = dir + "/stderr.txt";

  std::string terminalName;
  if (options.controllingTerminal && terminal < 0) {
    // O_NOCTTY keeps the test process from acquiring the terminal itself, and O_CLOEXEC keeps the
    // master side out of the server.
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return false;
  }
  if (terminal >= 0) terminalName = ptsname(terminal);
  rlimit files{static_cast<rlim_t>(options.openFilesSoft),
               static_cast<rlim_t>(options.openFilesHard)};

  // Clears the result of an earlier run, so that running() treats the new pid as alive.
  exitStatus = -1;
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // The output files are opened before chdir() because dir is relative when TMPDIR is. Status
    // 126 marks a failed setup, 127 a failed execve().
    if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
    if (!terminalName.empty()) {
      // The first terminal a session leader opens becomes its controlling terminal.
      if (setsid() < 0 || open(terminalName.c_str(), O_RDWR) < 0) _exit(126);
    }
    if (files.rlim_max != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execve() does not search PATH, so the binary must be given as a path; a relative one is
    // resolved against dir.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return true;
}

// The output is checked before the deadline, so a timeout of 0 still looks once. An exit of the
// process does not end the wait early.
bool ServerProcess::waitForOutput(const std::string& text, int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (output().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
}

// Matches do not overlap: "aa" occurs twice in "aaaa". An empty text would match at the same
// position forever, hence the early return.
int ServerProcess::countInOutput(const std::string& text) const {
  if (text.empty()) return 0;
  std::string all = output();
  int count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++count;
  return count;
}

std::string ServerProcess::stdoutText() const { return readText(dir + "/stdout.txt"); }
std::string ServerProcess::stderrText() const { return readText(dir + "/stderr.txt"); }
std::string ServerProcess::output() const { return stdoutText() + stderrText(); }

std::string ServerProcess::sanitizerReport() const {
  std::istringstream err(stderrText());
  std::string report;
  for (std::string line; std::getline(err, line);) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos) {
      report += line + "\n";
    }
  }
  return report;
}

std::string ServerProcess::readFile(const std::string& relativePath) const {
  return readText(dir + "/" + relativePath);
}

// waitpid() hands out a child's status once, so it is stored here and later calls answer from
// exitStatus.
bool ServerProcess::running() {
  if (pid <= 0 || exitStatus >= 0) return false;
  int status = 0;
  pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == pid) {
    exitStatus = decodeStatus(status);
    return false;
  }
  return done == 0;
}

// Until it is reaped, an exited child still occupies its pid, so the signal cannot reach an
// unrelated process that was given the same number.
void ServerProcess::sendSignal(int signum) {
  if (pid > 0 && exitStatus < 0) kill(pid, signum);
}

int ServerProcess::waitForExit(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
  return exitStatus;
}

// A server that handles SIGTERM and exits normally gives its exit code; one ended by the signal's
// default action gives 128 + 15 = 143.
int ServerProcess::stop(int signum, int timeoutMs) {
  sendSignal(signum);
  return waitForExit(timeoutMs);
}

}  // namespace support
