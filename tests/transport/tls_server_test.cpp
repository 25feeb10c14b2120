// The TLS listener and the reply bytes on the wire, against the real binary.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::HttpReply;
using support::TlsClient;

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.output(); }
  void TearDown() override { expectCleanStop(server); }
  support::ServerProcess server;
};

TEST_F(TlsServer, AcceptsTls12AndTls13) {
  const std::pair<int, const char*> versions[] = {{TLS1_2_VERSION, "TLSv1.2"},
                                                  {TLS1_3_VERSION, "TLSv1.3"}};
  for (const auto& [version, name] : versions) {
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port, version, version)) << name << ": " << client.error;
    EXPECT_EQ(client.protocol(), name);
    EXPECT_EQ(client.get("/v1/x").status, 404) << name;
  }
}

TEST_F(TlsServer, RefusesOldProtocolsAndPlainTextWithoutSendingAByte) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsClient client;
    EXPECT_FALSE(client.connect(server.port, version, version));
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
  EXPECT_GE(server.countInOutput("[handshake] SSL: "), 4) << server.output();
  // The server goes on serving.
  EXPECT_EQ(support::httpsGet(server.port, "/v1/x").status, 404);
}

TEST_F(TlsServer, JsonReplyHasExactlyItsThreeHeaders) {
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  HttpReply reply = client.get("/v1/x");
  const std::string body = notFoundBody("/v1/x");
  EXPECT_EQ(reply.raw, jsonHead(404, "Not Found", body.size()) + body);

  // Content-Length counts bytes: the URI carries a two-byte letter.
  reply = client.get("/v1/K\xC3\xA4se");
  EXPECT_EQ(reply.raw, jsonHead(404, "Not Found", notFoundBody("/v1/K\xC3\xA4se").size()) +
                           notFoundBody("/v1/K\xC3\xA4se"));

  // Bytes that are not UTF-8 are replaced, and the reply still goes out.
  reply = client.get("/v1/\xFF\xFE");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, notFoundBody("/v1/\xEF\xBF\xBD\xEF\xBF\xBD"));

  reply = client.get("/v1/client?authCode=12");
  EXPECT_EQ(reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 4),
            jsonHead(200, "OK", reply.body.size()));
}

TEST_F(TlsServer, LargeReplyArrivesWholeInOrder) {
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
  std::string command = "curl --silent --show-error --insecure --http1.1 --include "
                        "'https://127.0.0.1:" + std::to_string(server.port) +
                        "/api/v1/client?authCode=12' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  support::HttpReply reply = support::parseHttpReply(output);
  ASSERT_TRUE(reply.complete) << output;
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headerList.size(), 3u);
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["mandantId"], "1");
  EXPECT_TRUE(body["authToken"].is_null());
}

TEST(TlsServerBytes, BytesReplyHeadAndBodyAsSent) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start(testServer())) << server.output();
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  // Replies pipelined: an empty one must be followed directly by the next.
  ASSERT_TRUE(client.send("GET /test/bytes?n=5&type=image/png HTTP/1.1\r\n\r\n"
                          "GET /test/bytes?n=0&type=image/webp HTTP/1.1\r\n\r\n"
                          "GET /test/empty?status=503 HTTP/1.1\r\n\r\n"
                          "GET /test/bytes?n=70000 HTTP/1.1\r\n\r\n"));
  HttpReply first = client.readReply();
  EXPECT_EQ(first.raw, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n"
                       "Connection: keep-alive\r\n\r\n" +
                           std::string("\x00\x01\x02\x03\x04", 5));
  HttpReply empty = client.readReply();
  EXPECT_EQ(empty.raw, "HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nContent-Length: 0\r\n"
                       "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.readReply().raw,
            "HTTP/1.1 503 Unknown\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  HttpReply large = client.readReply();
  ASSERT_TRUE(large.complete);
  ASSERT_EQ(large.body.size(), 70000u);
  for (size_t i = 0; i < large.body.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(large.body[i]), static_cast<uint8_t>(i)) << i;
  }
  expectCleanStop(server);
}

}  // namespace
