// Start-up and shutdown of the real binary around the TLS listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "server_helpers.h"

namespace {

// Starts the server as a child process and judges it from outside, by exit status, log text and
// sanitizer report. One test stops a serving process by signal and expects status 0. The other
// prepares a certificate directory or environment that must make the listener fail, and expects
// status 1 with the reasons on standard error. Every pass of either loop gets its own process, so
// output from an earlier one can't satisfy a later check.
TEST(Startup, SignalsShutDownCleanly) {
  for (int signum : {SIGTERM, SIGINT}) {
    support::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    // An open connection does not hold the shutdown.
    support::TlsClient client;
    ASSERT_TRUE(client.connect(server.port)) << client.error;
    EXPECT_EQ(client.get("/v1/x").status, 404);
    EXPECT_EQ(server.stop(signum), 0) << signum << server.output();
    EXPECT_EQ(server.sanitizerReport(), "");
    std::string out = server.stdoutText();
    size_t stopping = out.find("INFO\x1b[0m shutting down...\n");
    ASSERT_NE(stopping, std::string::npos) << out;
    // Searching from the first message's position also checks the order: completion must be logged
    // after the shutdown began.
    EXPECT_NE(out.find("INFO\x1b[0m shutdown complete.\n", stopping), std::string::npos) << out;
  }
}

// One row of the failure table: what to start the server with and which messages must follow. The
// name only labels assertion output.
struct FailureCase {
  const char* name;
  support::EnvList env;
  bool certificates;
  const char* certificateOverride;  // replaces certs/cert.pem when set
  std::vector<std::string> lines;   // expected on standard error, in this order
};

TEST(Startup, ListenerFailuresEndWithStatus1) {
  // A port someone else listens on.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in address is still zero here, so the kernel picks a free one. getsockname below
  // reads it back for the "port in use" row, and the socket must stay open until the loop ends to
  // keep that port taken.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  std::string busyPort = std::to_string(ntohs(address.sin_port));

  const FailureCase cases[] = {
      {"missing certificate", {}, false, nullptr,
       {"[cert] SSL: error:", "ERROR\x1b[0m failed to start TLS server\n"}},
      {"key of another certificate", {}, true, "other",
       {"[key] SSL: error:", "key values mismatch", "failed to start TLS server"}},
      {"address not IPv4", {{"BIND_ADDRESS", "localhost"}}, true, nullptr,
       {"ERROR\x1b[0m bind: invalid address localhost\n", "failed to start TLS server"}},
      {"empty address", {{"BIND_ADDRESS", ""}}, true, nullptr,
       {"bind: invalid address \n", "failed to start TLS server"}},
      {"port out of range", {{"PORT", "70000"}}, true, nullptr,
       {"bind: invalid port 70000", "failed to start TLS server"}},
      {"port in use", {{"PORT", busyPort}}, true, nullptr,
       {": address already in use\n", "failed to start TLS server"}},
      // With a terminal to ask, a pass phrase prompt would wait there for good.
      {"key behind a pass phrase", {}, true, "encrypted",
       {"[key] SSL: error:", "failed to start TLS server"}},
  };
  for (const FailureCase& c : cases) {
    support::ServerProcess server;
    support::ServerOptions options;
    options.env = c.env;
    options.writeCertificates = c.certificates;
    options.controllingTerminal = true;
    // The override is a selector, not a path: "encrypted" locks the key and leaves the certificate
    // alone, and any other non-null value takes the branch that swaps the certificate.
    if (c.certificateOverride && std::string(c.certificateOverride) == "encrypted") {
      const std::string certs = server.dir + "/certs";
      ASSERT_TRUE(support::writeSelfSignedCertificate(certs));
      ASSERT_EQ(support::runCommand({"openssl", "pkey", "-in", certs + "/key.pem", "-aes256",
                                     "-passout", "pass:secret", "-out", certs + "/locked.pem"}),
                0);
      // The locked key takes the name of the plain one, so the server finds only a key it can't
      // read without the pass phrase.
      std::filesystem::rename(certs + "/locked.pem", certs + "/key.pem");
    } else if (c.certificateOverride) {
      // Two separate self-signed pairs are made, then the certificate of one is put beside the key
      // of the other. Both files are valid alone, so only the comparison of the two can fail.
      ASSERT_TRUE(support::writeSelfSignedCertificate(server.dir + "/other"));
      ASSERT_TRUE(support::writeSelfSignedCertificate(server.dir + "/certs"));
      std::filesystem::copy_file(server.dir + "/other/cert.pem", server.dir + "/certs/cert.pem",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(server.launch(options)) << c.name;
    EXPECT_EQ(server.waitForExit(), 1) << c.name << "\n" << server.output();
    EXPECT_EQ(server.sanitizerReport(), "") << c.name;
    std::string err = server.stderrText();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search begins where the previous match started, so the lines must appear in table
      // order. Once one is missing the loop ends, since the position is then npos and later
      // searches would only repeat the failure.
      at = err.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << err;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(server.stdoutText().find("listening"), std::string::npos) << c.name;
    EXPECT_EQ(server.stdoutText().find("pairing code"), std::string::npos) << c.name;
    // The logs were opened before the listener was tried.
    EXPECT_TRUE(std::filesystem::exists(server.dir + "/logs/requests.log")) << c.name;
  }
  close(busy);
}

}  // namespace
