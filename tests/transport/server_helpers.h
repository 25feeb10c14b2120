// Shared bits of the transport tests that run a server process.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "support/child_process.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace transport_test {

// The server with extra test routes (see test_server_main.cpp).
inline const char* testServerBinary() { return POS_BRIDGE_TEST_BINARY; }

inline support::ServerOptions testServer(support::EnvList env = {}) {
  support::ServerOptions options;
  options.binary = testServerBinary();
  options.env = std::move(env);
  return options;
}

// Ends the server with SIGTERM: a clean shutdown, and no sanitizer report in a sanitizer build.
inline void expectCleanStop(support::ServerProcess& server) {
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  EXPECT_EQ(server.sanitizerReport(), "");
}

// Runs a shell command; its standard output and error, and its exit status in *status (-1 when
// it has not ended within 30 s).
inline std::string runCapturing(const std::string& command, int* status) {
  support::ChildProcess child;
  *status = -1;
  if (!child.start({"sh", "-c", command})) return "";
  if (child.waitForExit(30000)) *status = child.exitStatus;
  return child.output;
}

inline std::string jsonHead(int status, const char* reason, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: keep-alive\r\n\r\n";
}

inline std::string notFoundBody(const std::string& uri) {
  return R"({"Message":"No HTTP resource was found that matches the request URI ')" + uri +
         "'.\"}";
}

}  // namespace transport_test
