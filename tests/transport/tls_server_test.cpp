// The TLS listener and the reply bytes on the wire, against the real binary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "server_helpers.h"
#include "support/child_process.h"

namespace {

using namespace transport_test;
using support::HttpReply;
using support::TlsClient;

// Runs a server process and talks to it over loopback through a TLS test client, curl, openssl and
// plain sockets. The fixture gives each of its tests a new process, and teardown requires a clean
// exit after SIGTERM. Tests that need extra routes or descriptor limits start their own server and
// call expectCleanStop themselves. Replies are mostly compared byte for byte with expected text,
// and the server's output is searched for what a client cannot see.
class TlsServer : public ::testing::Test {
 protected:
  // When the start fails, gtest skips the test body but still runs TearDown.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.output(); }
  void TearDown() override { expectCleanStop(server); }
  support::ServerProcess server;
};

TEST_F(TlsServer, AcceptsTls12AndTls13) {
  const std::pair<int, const char*> versions[] = {{TLS1_2_VERSION, "TLSv1.2"},
                                                  {TLS1_3_VERSION, "TLSv1.3"}};
  for (const auto& [version, name] : versions) {
    TlsClient client;
    // Giving the same version twice leaves the client one protocol to offer, so a handshake that
    // succeeds proves the server accepts it.
    ASSERT_TRUE(client.connect(server.port, version, version)) << name << ": " << client.error;
    EXPECT_EQ(client.protocol(), name);
    EXPECT_EQ(client.get("/v1/x").status, 404) << name;
  }
}

TEST_F(TlsServer, RefusesOldProtocolsAndPlainTextWithoutSendingAByte) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsClient client;
    EXPECT_FALSE(client.connect(server.port, version, version));
    // Zero raw bytes means that not even a TLS alert was sent before the close.
    EXPECT_EQ(client.rawBytesReceived(), 0u) << version;
    EXPECT_TRUE(client.closedByPeer()) << version;
  }
  for (const std::string& bytes : {std::string("GET /v1/client HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   std::string(3000, '\x16')}) {
    support::PlainExchange plain = support::plainExchange(server.port, bytes);
    EXPECT_TRUE(plain.connected);
    EXPECT_TRUE(plain.closedByPeer);
    EXPECT_EQ(plain.received, "");
  }
  ASSERT_TRUE(server.waitForOutput("WARN\x1b[0m [handshake] SSL: error:"));
  // Two old protocol versions and two plain exchanges make four refused connections, each expected
  // to leave at least one line.
  EXPECT_GE(server.countInOutput("[handshake] SSL: "), 4) << server.output();
  // The server goes on serving.
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST_F(TlsServer, JsonReplyHasExactlyItsThreeHeaders) {
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  HttpReply reply = client.get("/v1/x");
  const std::string body = notFoundBody("/v1/x");
  // Comparing the raw reply also fixes the order of the headers and rules out an additional one.
  EXPECT_EQ(reply.raw, jsonHead(404, "Not Found", body.size()) + body);

  // Content-Length counts bytes: the URI carries a two-byte letter.
  reply = client.get("/v1/K\xC3\xA4se");
  EXPECT_EQ(reply.raw, jsonHead(404, "Not Found", notFoundBody("/v1/K\xC3\xA4se").size()) +
                           notFoundBody("/v1/K\xC3\xA4se"));

  // Bytes that are not UTF-8 are replaced, and the reply still goes out.
  reply = client.get("/v1/\xFF\xFE");
  EXPECT_EQ(reply.status, 404);
  // Each of the two bad bytes becomes its own three-byte replacement character, so this part of
  // the body grows from two bytes to six.
  EXPECT_EQ(reply.body, notFoundBody("/v1/\xEF\xBF\xBD\xEF\xBF\xBD"));

  reply = client.get("/v1/client?authCode=12");
  // This body is not known beforehand, so the expected head is built from the size received. The 4
  // keeps the blank line that ends the head.
  EXPECT_EQ(reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 4),
            jsonHead(200, "OK", reply.body.size()));
}

TEST_F(TlsServer, LargeReplyArrivesWholeInOrder) {
  // A TLS record carries at most 16384 bytes of plain text, so a body of over 40000 bytes needs at
  // least three, and they must arrive in order.
  const std::string path = "/v1/" + std::string(40000, 'p');
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  HttpReply reply = client.get(path);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, notFoundBody(path));
  // The connection still serves requests after it.
  EXPECT_EQ(client.get("/v1/client?authCode=1").status, 200);
}

TEST_F(TlsServer, CurlGetsAFullReply) {
  int status = -1;
  // --include puts the head in front of the body, so the output can be parsed like a reply read
  // from the socket. The "/api" path must be answered as "/v1/client" is.
  std::string output = runCapturing("curl --silent --show-error --insecure --http1.1 --include "
                                    "'https://127.0.0.1:" + std::to_string(server.port) +
                                        "/api/v1/client?authCode=12'",
                                    &status);
  EXPECT_EQ(status, 0) << output;
  support::HttpReply reply = support::parseHttpReply(output);
  ASSERT_TRUE(reply.complete) << output;
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headerList.size(), 3u);
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["mandantId"], "1");
  EXPECT_TRUE(body["authToken"].is_null());
}

// curl trusts the Connection header: after "close" it opens a new connection for the next URL.
TEST_F(TlsServer, CurlClosingRequestsEachGetTheirOwnConnection) {
  const std::string url = "'https://127.0.0.1:" + std::to_string(server.port) + "/v1/x'";
  // HTTP/1.0 closes by default and the second form asks for it, so both must be answered with
  // "Connection: close".
  for (const char* options : {"--http1.0", "--http1.1 -H 'Connection: close'"}) {
    int status = -1;
    std::string output = runCapturing(
        std::string("curl --silent --show-error --insecure --include ") + options +
            " -w '[%{http_code} %{num_connects}]' " + url + " " + url + " " + url,
        &status);
    EXPECT_EQ(status, 0) << options << "\n" << output;
    int closeHeaders = 0;
    for (size_t at = output.find("Connection: close\r\n"); at != std::string::npos;
         at = output.find("Connection: close\r\n", at + 1)) {
      ++closeHeaders;
    }
    EXPECT_EQ(closeHeaders, 3) << options << "\n" << output;
    EXPECT_EQ(output.find("keep-alive"), std::string::npos) << options << "\n" << output;
    // num_connects counts the connections opened for one transfer: 1 is a new one, 0 would mean
    // that the previous one was reused.
    EXPECT_NE(output.find("[404 1]"), std::string::npos) << options << "\n" << output;
    EXPECT_EQ(output.find("[404 0]"), std::string::npos) << options << "\n" << output;
  }
  // Two sets of options with three URLs each make six requests.
  EXPECT_EQ(server.countInOutput("GET /v1/x 404"), 6);
}

// The renegotiation a TLS 1.2 client asks for is refused at once instead of leaving the client
// waiting for the timer; a TLS 1.3 key update is answered and the connection goes on.
TEST_F(TlsServer, RenegotiationIsRefusedAndKeyUpdatesWork) {
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  {
    support::ChildProcess client;
    ASSERT_TRUE(client.start({"openssl", "s_client", "-tls1_2", "-connect", address}));
    // Printed once the handshake is over, so the command letter is typed into an established
    // session.
    ASSERT_TRUE(client.waitForOutput("Verify return code: ")) << client.output;
    ASSERT_TRUE(client.write("R\n"));
    EXPECT_TRUE(client.waitForOutput("no renegotiation", 5000)) << client.output;
    // The client must end by itself here, as a result of the refusal.
    EXPECT_TRUE(client.waitForExit(5000)) << client.output;
  }
  {
    support::ChildProcess client;
    ASSERT_TRUE(client.start({"openssl", "s_client", "-tls1_3", "-connect", address}));
    ASSERT_TRUE(client.waitForOutput("Verify return code: ")) << client.output;
    for (int round = 0; round < 2; ++round) {
      // Later searches start at this offset. Without it the second round would be satisfied by the
      // first round's output.
      size_t from = client.output.size();
      ASSERT_TRUE(client.write("K\n"));
      // Waiting here keeps the request out of the same read as the command: s_client looks for a
      // command letter at the start of its input and drops the rest of that read.
      ASSERT_TRUE(client.waitForOutput("KEYUPDATE", 5000, from)) << client.output;
      ASSERT_TRUE(client.write("GET /v1/x HTTP/1.1\r\n\r\n"));
      EXPECT_TRUE(client.waitForOutput("HTTP/1.1 404 Not Found", 5000, from)) << client.output;
    }
  }
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST(TlsServerBytes, BytesReplyHeadAndBodyAsSent) {
  support::ServerProcess server;
  // The /test routes exist only in the test binary, so the fixture's server would not do.
  ASSERT_TRUE(server.start(testServer())) << server.output();
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  // Replies pipelined: an empty one must be followed directly by the next.
  ASSERT_TRUE(client.send("GET /test/bytes?n=5&type=image/png HTTP/1.1\r\n\r\n"
                          "GET /test/bytes?n=0&type=image/webp HTTP/1.1\r\n\r\n"
                          "GET /test/empty?status=502 HTTP/1.1\r\n\r\n"
                          "GET /test/bytes?n=70000 HTTP/1.1\r\n\r\n"));
  HttpReply first = client.readReply();
  // The length 5 is given explicitly because the body starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(first.raw, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n"
                       "Connection: keep-alive\r\n\r\n" +
                           std::string("\x00\x01\x02\x03\x04", 5));
  HttpReply empty = client.readReply();
  EXPECT_EQ(empty.raw, "HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nContent-Length: 0\r\n"
                       "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.readReply().raw,
            "HTTP/1.1 502 Unknown\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  HttpReply large = client.readReply();
  ASSERT_TRUE(large.complete);
  ASSERT_EQ(large.body.size(), 70000u);
  for (size_t i = 0; i < large.body.size(); ++i) {
    // Byte i was sent as i mod 256, so byte 300 must be 44. The casts are needed because char may
    // be signed.
    ASSERT_EQ(static_cast<uint8_t>(large.body[i]), static_cast<uint8_t>(i)) << i;
  }
  expectCleanStop(server);
}

}  // namespace

namespace {

// Reads the limit in force for another process from /proc. The soft value comes first on the line,
// then the hard one. Returns -1 when the file or the line is not there; a value such as
// "unlimited" reads as 0.
int openFilesLimit(pid_t pid, bool hard) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // Skips the 14 characters of "Max open files".
    std::istringstream fields(line.substr(14));
    long soft = 0, hardLimit = 0;
    fields >> soft >> hardLimit;
    return static_cast<int>(hard ? hardLimit : soft);
  }
  return -1;
}

// Opens a TCP connection and never starts TLS, so the server is left holding a descriptor. The
// caller must close the result; -1 means that connecting failed.
int plainConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(OpenFiles, StartUpRaisesTheSoftLimitToTheHardOne) {
  support::ServerProcess server;
  support::ServerOptions options;
  options.openFilesSoft = 64;
  options.openFilesHard = 4096;
  ASSERT_TRUE(server.start(options)) << server.output();
  EXPECT_EQ(openFilesLimit(server.pid, false), 4096);
  // The hard limit is checked as well, so that raising the soft one is seen to leave it alone.
  EXPECT_EQ(openFilesLimit(server.pid, true), 4096);
  expectCleanStop(server);
}

// With every descriptor taken, new clients wait and one WARN tells; once descriptors are free
// again they are served without anything else happening.
TEST(OpenFiles, AcceptingResumesOnceDescriptorsAreFree) {
  support::ServerProcess server;
  support::ServerOptions options;
  // With both limits equal, start-up has nothing to raise and the server stays at 48 descriptors.
  options.openFilesSoft = options.openFilesHard = 48;
  ASSERT_TRUE(server.start(options)) << server.output();
  const std::string warning = "WARN\x1b[0m accept: too many open files";
  // The second round shows that the warning comes again for a new shortage.
  for (int episode = 1; episode <= 2; ++episode) {
    std::vector<int> plain;
    // Sixty clients are more than 48 descriptors can hold. The connects still succeed, because the
    // kernel completes them in the listen queue before the server accepts.
    for (int i = 0; i < 60; ++i) {
      int fd = plainConnect(server.port);
      ASSERT_GE(fd, 0) << i;
      plain.push_back(fd);
    }
    ASSERT_TRUE(server.waitForOutput(warning)) << server.output();
    support::HttpReply reply;
    // A path of its own per round, so the check below cannot match the request logged in the first
    // one.
    const std::string path = "/v1/episode" + std::to_string(episode);
    // The thread writes reply by reference, so it may be read only after the join.
    std::thread waiting([&] { reply = support::httpsGet(server.port, path, 20000); });
    // The client waits while the server has no descriptor for it.
    EXPECT_FALSE(server.waitForOutput("GET " + path, 300));
    // Has to come before the join: the waiting request is served only once these descriptors are
    // free.
    for (int fd : plain) close(fd);
    waiting.join();
    EXPECT_EQ(reply.status, 404) << episode;
    // One line per shortage, however many clients are waiting: 1 after the first round, 2 after
    // the second.
    EXPECT_EQ(server.countInOutput(warning), episode) << server.output();
  }
  expectCleanStop(server);
}

}  // namespace
