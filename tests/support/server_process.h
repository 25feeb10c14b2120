// Runs the real server binary for end-to-end tests.
//
// Usage:
//   support::ServerProcess server;
//   ASSERT_TRUE(server.start({{"PAIRING_CODE", "123456"}})) << server.output();
//   support::TlsClient client;
//   ASSERT_TRUE(client.connect(server.port)) << client.error;
//   support::HttpReply reply = client.get("/v1/client?authCode=12");
//   EXPECT_EQ(reply.status, 200);
//   EXPECT_EQ(server.stop(SIGTERM), 0);      // exit status
//
// start() makes a fresh temporary working directory (removed again on destruction), writes a
// self-signed certificate and key to certs/cert.pem and certs/key.pem there, picks a free port,
// and runs the binary with that directory as its working directory and an environment made of
// PATH, the sanitizer options, PORT, BIND_ADDRESS=127.0.0.1 and the given variables. Standard
// output and standard error go to files in the directory. start() returns once the
// "HTTPS server listening on" line and the "pairing code: " line after it are there (the
// signal handlers are installed by then), and false when the process exits first or the
// deadline passes. The destructor kills a process that is still running.
//
// The binary is the pos-bridge target of this build unless ServerOptions::binary names another.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace support {

// A file's bytes whole; empty when it cannot be read.
std::string readText(const std::string& path);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Path of the pos-bridge executable of this build.
const char* serverBinary();

struct ServerOptions {
  ServerOptions() = default;     // not an aggregate, so start({{"NAME", "value"}}) is the EnvList
  std::string binary;            // empty: serverBinary()
  EnvList env;                   // extra environment; wins over PORT and BIND_ADDRESS, and
                                 // later entries win over earlier ones
  bool writeCertificates = true; // false: certs/ is left missing
  std::string envFile;           // written as .env in the working directory when not empty
  int startTimeoutMs = 20000;
  // Limits of open files the process starts with (0: inherited), as `prlimit --nofile` sets.
  unsigned long openFilesSoft = 0;
  unsigned long openFilesHard = 0;
  // Runs the process in a session of its own with a pseudo-terminal as its controlling
  // terminal (standard input and output stay as described above), so that anything that would
  // ask /dev/tty for input waits there instead of failing.
  bool controllingTerminal = false;
};

struct ServerProcess {
  std::string dir;  // the working directory of the process
  int port = 0;
  pid_t pid = -1;
  int exitStatus = -1;  // set once the process has been reaped: exit code, or 128 + signal
  int terminal = -1;    // the master side of the controlling terminal, when one was asked for

  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the process and waits until it serves (see above).
  bool start(const EnvList& env = {});
  bool start(const ServerOptions& options);
  // Starts the process without waiting for anything; for start-ups that are meant to fail.
  bool launch(const ServerOptions& options);

  // Polls the captured output until text appears in it; false at the deadline.
  bool waitForOutput(const std::string& text, int timeoutMs = 10000);
  // Counts how often text appears in the captured output.
  int countInOutput(const std::string& text) const;
  std::string stdoutText() const;
  std::string stderrText() const;
  std::string output() const;  // standard output, then standard error
  // The lines of standard error that a sanitizer wrote (AddressSanitizer, LeakSanitizer,
  // "runtime error:"); empty for a clean run. Meaningful once the process has exited.
  std::string sanitizerReport() const;
  // A file of the working directory, empty when it cannot be read.
  std::string readFile(const std::string& relativePath) const;

  bool running();
  void sendSignal(int signum);
  // Waits for the process to exit; returns exitStatus, or -1 at the deadline.
  int waitForExit(int timeoutMs = 10000);
  // sendSignal, then waitForExit.
  int stop(int signum, int timeoutMs = 10000);
};

// A field of /proc/<pid>/status in KiB, such as "VmRSS:" or "VmHWM:"; -1 when it is missing.
long procStatusKb(pid_t pid, const char* field);

// How many sockets the process has open (its listener and its client connections among them).
int openSocketCount(pid_t pid);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int findFreePort();

// Runs a command (argv[0] looked up in PATH) with its output discarded; its exit status.
int runCommand(const std::vector<std::string>& argv);

// Writes a fresh self-signed certificate and key (cert.pem, key.pem) into directory.
bool writeSelfSignedCertificate(const std::string& directory);

}  // namespace support
