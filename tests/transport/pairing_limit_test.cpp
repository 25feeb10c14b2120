// Guessing pairing codes through the real server: wrong codes are limited per peer address.
// The whole of 127/8 is loopback, so a curl bound to 127.0.0.2 is a second client address.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::TlsClient;

const char* const kCode = "482913";
const char* const kWrongCode = R"({"Message":"Der Authentifizierungscode ist falsch."})";
const char* const kNoCode = R"({"Message":"Keinen passenden Authentifizierungscode gefunden."})";

struct CurlReply {
  int status = 0;
  std::string body;
};

// One GET from the source address `from` with curl.
CurlReply curlFrom(const std::string& from, int port, const std::string& target) {
  std::string command = "curl --silent --insecure --max-time 10 --interface " + from +
                        " --write-out '\\n%{http_code}' 'https://127.0.0.1:" + std::to_string(port) +
                        target + "'";
  int status = -1;
  std::string output = runCapturing(command, &status);
  CurlReply reply;
  size_t newline = output.rfind('\n');
  if (newline == std::string::npos) return reply;
  reply.body = output.substr(0, newline);
  reply.status = std::atoi(output.c_str() + newline + 1);
  return reply;
}

std::string code(const std::string& authCode) { return "/v1/client?authCode=" + authCode; }

TEST(PairingLimit, FiveWrongCodesLockOnlyTheirAddressAndShortCodesAreFree) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start({{"PAIRING_CODE", kCode}})) << server.output();
  TlsClient a;  // 127.0.0.1
  ASSERT_TRUE(a.connect(server.port)) << a.error;

  // Four wrong codes, with requests between them that check no code: not limited, not counted.
  for (const char* wrong : {"000001", "000002", "000003", "000004"}) {
    EXPECT_EQ(a.get(code(wrong)).body, kWrongCode) << wrong;
    EXPECT_EQ(a.get(code("12")).status, 200);
    EXPECT_EQ(a.get(code("1234")).status, 200);
    EXPECT_EQ(a.get(code("12345")).body, kNoCode);
    EXPECT_EQ(a.get(code("")).body, kNoCode);
  }

  // The fifth wrong code from 127.0.0.2 locks that address; its right code goes unchecked.
  for (const char* wrong : {"100001", "100002", "100003", "100004", "100005"}) {
    CurlReply reply = curlFrom("127.0.0.2", server.port, code(wrong));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.body, kWrongCode);
  }
  ASSERT_TRUE(server.waitForOutput("pairing codes from 127.0.0.2 refused unchecked: 5 wrong codes within 60 s"))
      << server.output();
  CurlReply locked = curlFrom("127.0.0.2", server.port, code(kCode));
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.body, kWrongCode);
  EXPECT_EQ(curlFrom("127.0.0.2", server.port, code("12")).status, 200);
  EXPECT_EQ(curlFrom("127.0.0.2", server.port, code("100006")).body, kWrongCode);

  // 127.0.0.1, four wrong codes in, still pairs: the locked request consumed nothing.
  support::HttpReply paired = a.get(code(kCode));
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(nlohmann::json::parse(paired.body, nullptr, false).value("authCode", ""), kCode);

  EXPECT_EQ(server.countInOutput("refused unchecked"), 1) << server.output();
  EXPECT_EQ(server.output().find(kCode), std::string::npos);
  expectCleanStop(server);
}

TEST(PairingLimit, TheLockEndsWithTheWindowOfTheFirstWrongCode) {
  const int windowMs = 2000;
  support::ServerProcess server;
  ASSERT_TRUE(server.start(
      testServer({{"PAIRING_CODE", kCode}, {"POS_TEST_PAIRING_WINDOW_MS", std::to_string(windowMs)}})))
      << server.output();
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;

  auto firstWrong = std::chrono::steady_clock::now();
  for (const char* wrong : {"000001", "000002", "000003", "000004", "000005"}) {
    EXPECT_EQ(client.get(code(wrong)).body, kWrongCode) << wrong;
  }
  EXPECT_TRUE(server.waitForOutput("pairing codes from 127.0.0.1 refused unchecked: 5 wrong codes within 2 s"));
  EXPECT_EQ(client.get(code(kCode)).body, kWrongCode);
  EXPECT_EQ(client.get(code("000006")).body, kWrongCode);
  EXPECT_EQ(client.get(code("123")).status, 200);

  // Asked again and again, the right code pairs once the window is over, not before.
  support::HttpReply reply;
  auto deadline = firstWrong + std::chrono::milliseconds(windowMs + 10000);
  while (std::chrono::steady_clock::now() < deadline) {
    reply = client.get(code(kCode));
    if (reply.status != 400) break;
    ASSERT_EQ(reply.body, kWrongCode);
    usleep(20000);
  }
  auto elapsed = std::chrono::steady_clock::now() - firstWrong;
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_GE(elapsed, std::chrono::milliseconds(windowMs));
  EXPECT_EQ(server.countInOutput("refused unchecked"), 1);
  expectCleanStop(server);
}

}  // namespace
