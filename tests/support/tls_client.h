// An OpenSSL client for end-to-end tests of the server over real TLS.
//
// Usage:
//   support::TlsClient client;
//   ASSERT_TRUE(client.connect(server.port)) << client.error;        // TLS 1.2 or 1.3
//   support::HttpReply reply = client.get("/v1/client?authCode=12"); // one request, one reply
//   EXPECT_EQ(reply.status, 200);
//   nlohmann::json body = nlohmann::json::parse(reply.body);
//
//   client.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");  // raw bytes, one TLS record
//   client.sendRecords({"GET /v1/cl", "ient HTTP/1.1\r\n\r\n"});      // one record per piece
//   support::HttpReply first = client.readReply(), second = client.readReply();
//   EXPECT_TRUE(client.waitForClose());                              // server ended the connection
//
// Every call that waits has a deadline (timeoutMs); nothing blocks forever. A reply is complete
// when its head and Content-Length bytes of body have arrived. `raw` keeps every byte of the
// reply as received, head included. For a handshake that must fail, connect() returns false and
// error holds the reason; rawBytesReceived() tells whether the server sent anything at all.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ServerProcess;

struct HttpReply {
  bool complete = false;  // head and whole body arrived before EOF or the deadline
  int status = 0;
  std::string statusLine;                                // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headerList;  // in order, as sent
  std::map<std::string, std::string> headers;           // name as sent -> value
  std::string body;
  std::string raw;  // head and body bytes exactly as received
};

// Parses one reply from the front of bytes; complete is false when more bytes are needed.
// consumed is set to the reply's length when complete.
HttpReply parseHttpReply(const std::string& bytes, size_t* consumed = nullptr);

struct TlsClient {
  std::string error;  // reason of the last failure
  // The socket's receive buffer (SO_RCVBUF, which the kernel doubles), set before connecting;
  // 0 leaves the system's. A small one makes the server's replies back up quickly.
  int receiveBufferBytes = 0;

  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // TCP connect to 127.0.0.1:port and TLS handshake within the version range (0: no bound).
  // The server's certificate is not verified.
  bool connect(int port, int minVersion = TLS1_2_VERSION, int maxVersion = 0,
               int timeoutMs = 10000);
  // The negotiated protocol, for instance "TLSv1.3".
  std::string protocol() const;

  // One SSL_write of all bytes (the engine makes records of up to 16 KiB).
  bool send(const std::string& bytes, int timeoutMs = 10000);
  // Each piece as its own TLS record(s), written one after the other.
  bool sendRecords(const std::vector<std::string>& pieces, int timeoutMs = 10000);
  // Bytes straight onto the TCP stream, outside TLS, for a peer that breaks the protocol.
  bool sendRaw(const std::string& bytes, int timeoutMs = 10000);
  // The TLS close_notify alert; the TCP connection stays open.
  bool sendCloseNotify(int timeoutMs = 10000);
  // Ends the sending side of the TCP connection (shutdown SHUT_WR); replies can still be read.
  bool shutdownWrite();
  // Waits until the server's side has acknowledged every byte sent, so that they wait in its
  // socket for the server to read them (the next turn of its loop takes them).
  bool waitUntilAcknowledged(int timeoutMs = 10000);

  // Reads until one complete reply, EOF or the deadline. Bytes after the reply are kept for
  // the next call, so pipelined replies are read one by one.
  HttpReply readReply(int timeoutMs = 10000);
  // Reads until EOF or the deadline; everything not consumed yet.
  std::string readUntilClosed(int timeoutMs = 10000);
  // True when the server closes the connection (EOF or reset) before the deadline.
  bool waitForClose(int timeoutMs = 10000);
  // True when the connection is still open and silent for the whole period.
  bool staysOpen(int periodMs);

  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    int timeoutMs = 10000);
  HttpReply get(const std::string& target, int timeoutMs = 10000);
  HttpReply post(const std::string& target, const std::string& body, int timeoutMs = 10000);

  // Plaintext bytes and raw TCP bytes received over the connection's life.
  size_t bytesReceived() const { return received_; }
  size_t rawBytesReceived() const { return rawReceived_; }
  bool closedByPeer() const { return closed_; }
  // The server's close_notify alert has arrived.
  bool closeNotifyReceived() const;
  // True when the TCP stream ends (EOF or reset) before the deadline; bytes still arriving
  // are read and dropped.
  bool waitForTcpEnd(int timeoutMs = 10000);
  // Closes with a TCP reset (SO_LINGER 0) instead of an orderly close.
  void reset();
  void close();

 private:
  // The engine works over two memory buffers, so every byte on the wire passes through here.
  bool readSome(int timeoutMs);  // some plaintext into pending_; false on EOF, error, timeout
  bool fillFromSocket(int timeoutMs);  // socket -> engine; false on EOF, error, timeout
  bool flushToSocket(int timeoutMs);   // engine -> socket
  bool waitFd(bool forWrite, int timeoutMs);
  bool writeAll(const char* data, size_t size, std::chrono::steady_clock::time_point deadline);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;   // owned by ssl_
  BIO* writeBio_ = nullptr;  // owned by ssl_
  int fd_ = -1;
  std::string pending_;  // received plaintext not yet returned
  size_t received_ = 0;
  size_t rawReceived_ = 0;
  bool closed_ = false;
};

// A plain TCP exchange: sends bytes, then collects whatever comes back until the server closes
// the connection or the deadline passes.
struct PlainExchange {
  bool connected = false;
  bool closedByPeer = false;
  std::string received;
};
PlainExchange plainExchange(int port, const std::string& bytes, int timeoutMs = 10000);

// A fresh connection, one request, its reply.
HttpReply httpsGet(int port, const std::string& target, int timeoutMs = 10000);
HttpReply httpsPost(int port, const std::string& target, const std::string& body,
                    int timeoutMs = 10000);

// The lines of a request are written after its reply: sends a marker request and waits for its
// console line, after which the lines of every request answered before it are there too.
bool waitForEarlierRequestLines(ServerProcess& server, int timeoutMs = 10000);

}  // namespace support
