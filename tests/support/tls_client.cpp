/*
 * Talks TLS and plain TCP to a server on the loopback address, with deadlines on the waits.
 * OpenSSL works on two memory buffers and does not touch the socket: flushToSocket() carries
 * encrypted bytes out of writeBio_, and fillFromSocket() carries received ones into readBio_.
 * readSome() decrypts into pending_, from which readReply() cuts one HTTP reply at a time.
 * connect() must succeed before data can be exchanged, and it first drops the previous connection
 * through close(). closed_ records that the receiving side has ended, which tells an end from a
 * timeout when a read returns false.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

#include "support/deadline.h"
#include "support/server_process.h"

namespace support {

namespace {

// Empties OpenSSL's error queue for this thread, so a later failure does not report old entries.
// The result is empty when nothing was queued.
std::string drainSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// A non-blocking TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port, int timeoutMs, std::string& error, int receiveBufferBytes = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The buffer size has to be set before connecting, because the TCP window scaling derived from
  // it is agreed in the handshake.
  if (receiveBufferBytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) {
      error = std::string("connect: ") + strerror(errno);
      ::close(fd);
      return -1;
    }
    // A non-blocking connect reports its outcome in two steps: the socket turns writable, then
    // SO_ERROR tells success from failure. If poll() runs out of time, soError is still 0 and the
    // message says so.
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
        soError != 0) {
      error = std::string("connect: ") + (soError ? strerror(soError) : "timed out");
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Compares names without regard to case and returns the first match. The pointer leads into reply
// and is valid only while that reply is unchanged.
const char* findHeader(const HttpReply& reply, const char* name) {
  for (const auto& [key, value] : reply.headerList) {
    if (strcasecmp(key.c_str(), name) == 0) return value.c_str();
  }
  return nullptr;
}

}  // namespace

// A reply is complete once its head and Content-Length bytes of body are present; without that
// header the body counts as empty. For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" the head
// ends at 34, the body starts at 38 and consumed becomes 40. For an incomplete reply raw holds the
// whole input and consumed is left untouched.
HttpReply parseHttpReply(const std::string& bytes, size_t* consumed) {
  HttpReply reply;
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    reply.raw = bytes;
    return reply;
  }
  size_t lineEnd = bytes.find("\r\n");
  reply.statusLine = bytes.substr(0, lineEnd);
  size_t space = reply.statusLine.find(' ');
  if (space != std::string::npos) reply.status = atoi(reply.statusLine.c_str() + space + 1);
  size_t at = lineEnd + 2;
  // headEnd is where the last header line ends, so the bound headEnd + 2 admits that line and
  // stops at the blank one. A head without headers skips the loop.
  while (at < headEnd + 2) {
    size_t end = bytes.find("\r\n", at);
    std::string line = bytes.substr(at, end - at);
    size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value, since substr() with npos takes
    // the whole line.
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    size_t firstNonBlank = value.find_first_not_of(' ');
    value = firstNonBlank == std::string::npos ? "" : value.substr(firstNonBlank);
    reply.headerList.emplace_back(name, value);
    reply.headers[name] = value;
    at = end + 2;
  }
  const char* length = findHeader(reply, "Content-Length");
  size_t bodyLength = length ? strtoull(length, nullptr, 10) : 0;
  size_t bodyStart = headEnd + 4;
  // Status and headers are already filled in at this point; readReply() uses them to work out how
  // many bytes are still to come.
  if (bytes.size() < bodyStart + bodyLength) {
    reply.raw = bytes;
    return reply;
  }
  reply.body = bytes.substr(bodyStart, bodyLength);
  reply.raw = bytes.substr(0, bodyStart + bodyLength);
  reply.complete = true;
  if (consumed) *consumed = bodyStart + bodyLength;
  return reply;
}

TlsClient::TlsClient() = default;

TlsClient::~TlsClient() { close(); }

bool TlsClient::connect(int port, int minVersion, int maxVersion, int timeoutMs) {
  close();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) {
    error = "SSL_CTX_new: " + drainSslErrors();
    return false;
  }
  // The test server's certificate is self-signed, so verification would end the handshake.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (maxVersion != 0 && maxVersion < TLS1_2_VERSION) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
  }
  if ((minVersion && !SSL_CTX_set_min_proto_version(ctx_, minVersion)) ||
      (maxVersion && !SSL_CTX_set_max_proto_version(ctx_, maxVersion))) {
    error = "protocol range: " + drainSslErrors();
    return false;
  }
  fd_ = connectLoopback(port, timeoutMs, error, receiveBufferBytes);
  if (fd_ < 0) return false;
  ssl_ = SSL_new(ctx_);
  readBio_ = BIO_new(BIO_s_mem());
  writeBio_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, readBio_, writeBio_);
  SSL_set_connect_state(ssl_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  while (true) {
    int result = SSL_do_handshake(ssl_);
    // SSL_get_error() also looks at the thread's error queue, so it has to follow the handshake
    // call before other OpenSSL calls are made.
    int reason = SSL_get_error(ssl_, result);
    // Sent before the result is judged: on success the client's last handshake message can still
    // be in writeBio_, and on failure an alert can be.
    if (!flushToSocket(msLeft(deadline))) return false;
    if (result == 1) return true;
    if (reason != SSL_ERROR_WANT_READ) {
      error = "handshake: " + drainSslErrors();
      return false;
    }
    if (!fillFromSocket(msLeft(deadline))) {
      if (error.empty()) error = "handshake: no answer";
      return false;
    }
  }
}

std::string TlsClient::protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

// poll() also reports a socket in error or hung up as ready; the send or receive that follows then
// finds out the cause.
bool TlsClient::waitFd(bool forWrite, int timeoutMs) {
  pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// Moves the buffer out in pieces: 40000 waiting bytes go as 16384, 16384 and 7232. A piece that
// fails to go out has already left writeBio_, so the TLS stream cannot be continued after false.
bool TlsClient::flushToSocket(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[16384];
  int n;
  while ((n = BIO_read(writeBio_, buffer, sizeof(buffer))) > 0) {
    if (!writeAll(buffer, static_cast<size_t>(n), deadline)) return false;
  }
  return true;
}

bool TlsClient::writeAll(const char* data, size_t size, Clock::time_point deadline) {
  size_t offset = 0;
  while (offset < size) {
    // The socket may take just part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test.
    ssize_t sent = ::send(fd_, data + offset, size - offset, MSG_NOSIGNAL);
    if (sent > 0) {
      offset += static_cast<size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(true, msLeft(deadline))) {
        error = "send: timed out";
        return false;
      }
    } else {
      error = std::string("send: ") + strerror(errno);
      return false;
    }
  }
  return true;
}

// True means that OpenSSL should be tried again, even if the wakeup brought no bytes. False means
// a timeout while closed_ is unset, and the end of the stream or a receive error once it is set.
bool TlsClient::fillFromSocket(int timeoutMs) {
  if (closed_) return false;
  if (!waitFd(false, timeoutMs)) return false;
  char buffer[16384];
  ssize_t n;
  do {
    n = recv(fd_, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // Counts encrypted bytes as they arrive, handshake included, whereas received_ counts
    // decrypted ones.
    rawReceived_ += static_cast<size_t>(n);
    BIO_write(readBio_, buffer, static_cast<int>(n));
    return true;
  }
  if (n < 0 && errno == EAGAIN) return true;
  closed_ = true;
  if (n < 0) error = std::string("recv: ") + strerror(errno);
  return false;
}

bool TlsClient::send(const std::string& bytes, int timeoutMs) {
  if (!ssl_) {
    error = "not connected";
    return false;
  }
  // The memory buffer grows as needed, so SSL_write() takes the whole string at once. An empty
  // string produces no record and just flushes what is waiting.
  if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    error = "SSL_write: " + drainSslErrors();
    return false;
  }
  return flushToSocket(timeoutMs);
}

// Each non-empty piece gets its own SSL_write() and flush, so two pieces do not share a TLS
// record. A piece above 16384 bytes spans several records.
bool TlsClient::sendRecords(const std::vector<std::string>& pieces, int timeoutMs) {
  for (const std::string& piece : pieces) {
    if (!send(piece, timeoutMs)) return false;
  }
  return true;
}

// Bypasses OpenSSL, so the peer's TLS layer receives these bytes as they are, in place of a proper
// record.
bool TlsClient::sendRaw(const std::string& bytes, int timeoutMs) {
  return writeAll(bytes.data(), bytes.size(), Clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool TlsClient::sendCloseNotify(int timeoutMs) {
  if (!ssl_) {
    error = "not connected";
    return false;
  }
  // The alert goes into writeBio_ and reaches the peer through the flush below. The TCP connection
  // stays open.
  SSL_shutdown(ssl_);  // 0: sent, the peer's alert not awaited
  return flushToSocket(timeoutMs);
}

// Ends the sending direction at TCP level without a TLS close alert; replies can still be read.
bool TlsClient::shutdownWrite() {
  if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) {
    error = std::string("shutdown: ") + (fd_ < 0 ? "not connected" : strerror(errno));
    return false;
  }
  return true;
}

// Watches the kernel's send queue drain to 0. That shows the peer's kernel has the bytes, not that
// the server has read them.
bool TlsClient::waitUntilAcknowledged(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0) {
    int queued = 0;  // sent but not acknowledged, and not sent yet
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) break;
    if (queued == 0) return true;
    if (msLeft(deadline) == 0) break;
    // With no descriptors to watch, poll() is just a 5 ms pause.
    poll(nullptr, 0, 5);
  }
  error = "bytes not acknowledged";
  return false;
}

bool TlsClient::readSome(int timeoutMs) {
  if (!ssl_) return false;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[16384];
  while (true) {
    // Reading comes before waiting because a whole record may already lie in memory, in which case
    // the socket might not become readable again.
    int n = SSL_read(ssl_, buffer, sizeof(buffer));
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      received_ += static_cast<size_t>(n);
      return true;
    }
    int reason = SSL_get_error(ssl_, n);
    if (reason == SSL_ERROR_WANT_READ) {
      // One deadline spans the rounds, since a record can arrive in several parts and some TLS
      // messages carry no application data.
      if (!fillFromSocket(msLeft(deadline))) return false;
      continue;
    }
    // The peer sent its close alert, an orderly end, so error is not touched.
    if (reason == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      return false;
    }
    error = "SSL_read: " + drainSslErrors();
    closed_ = true;
    return false;
  }
}

// Bytes behind the reply stay in pending_ for the next call, so several replies can arrive
// together. At the deadline or the end of the stream the partial reply is returned and pending_
// keeps its bytes.
HttpReply TlsClient::readReply(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t needed = 0;  // bytes the reply takes once its head is known
  while (true) {
    if (pending_.size() >= needed) {
      size_t consumed = 0;
      HttpReply reply = parseHttpReply(pending_, &consumed);
      if (reply.complete) {
        pending_.erase(0, consumed);
        return reply;
      }
      // Parsing a large reply again after every piece would copy it each time.
      size_t headEnd = pending_.find("\r\n\r\n");
      const char* length = findHeader(reply, "Content-Length");
      if (headEnd != std::string::npos && length) {
        // With a head of 100 bytes, blank line included, and Content-Length 1000000, parsing rests
        // until 1000100 bytes are there.
        needed = headEnd + 4 + strtoull(length, nullptr, 10);
      }
    }
    if (!readSome(msLeft(deadline))) return parseHttpReply(pending_);
  }
}

// Returns what has gathered, including bytes left from earlier reads, whether the peer closed or
// the deadline passed.
std::string TlsClient::readUntilClosed(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (readSome(msLeft(deadline))) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

// Incoming data does not count as closing; it collects in pending_ and can still be read as a
// reply afterwards.
bool TlsClient::waitForClose(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed_ && msLeft(deadline) > 0) readSome(msLeft(deadline));
  return closed_;
}

// A true result takes the whole period, because an open connection can only be confirmed by
// waiting it out.
bool TlsClient::staysOpen(int periodMs) { return !waitForClose(periodMs); }

HttpReply TlsClient::request(const std::string& method, const std::string& target,
                             const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             int timeoutMs) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST with an empty body still announces Content-Length: 0. Host and this header are written
  // here, so passing them in headers would send them twice.
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  if (!send(text, timeoutMs)) return HttpReply{};
  return readReply(timeoutMs);
}

HttpReply TlsClient::get(const std::string& target, int timeoutMs) {
  return request("GET", target, "", {}, timeoutMs);
}

HttpReply TlsClient::post(const std::string& target, const std::string& body, int timeoutMs) {
  return request("POST", target, body, {{"Content-Type", "application/json"}}, timeoutMs);
}

// The flag is set when OpenSSL processes the alert, so something must have read up to it first. It
// tells a TLS close from a bare end of the TCP stream.
bool TlsClient::closeNotifyReceived() const {
  return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// Takes bytes straight from the socket and discards them. OpenSSL misses those records, so nothing
// can be decrypted afterwards and this belongs at the end of a test. A connection reset counts as
// an end too.
bool TlsClient::waitForTcpEnd(int timeoutMs) {
  if (fd_ < 0) return true;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[16384];
  while (waitFd(false, msLeft(deadline))) {
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      rawReceived_ += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
  return false;
}

void TlsClient::reset() {
  if (fd_ >= 0) {
    // Lingering for zero seconds makes the close send a TCP reset and drop unsent data instead of
    // ending the stream in order.
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  }
  close();
}

// Can be called repeatedly, as each handle is cleared once released. No close alert is sent, and
// error stays readable.
void TlsClient::close() {
  if (ssl_) SSL_free(ssl_);  // frees both memory buffers
  ssl_ = nullptr;
  readBio_ = writeBio_ = nullptr;
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  received_ = rawReceived_ = 0;
  closed_ = false;
  ERR_clear_error();
}

PlainExchange plainExchange(int port, const std::string& bytes, int timeoutMs) {
  PlainExchange result;
  std::string error;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = connectLoopback(port, timeoutMs, error);
  if (fd < 0) return result;
  result.connected = true;
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (sent > 0) {
      offset += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, msLeft(deadline)) == 1) continue;
    }
    // A failed send still leads on to reading, because the server may have answered or closed
    // before taking all the bytes.
    break;
  }
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) != 1) break;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      result.received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Reached on an orderly end and on a receive error such as a reset; a timeout leaves the loop
    // earlier without setting the flag.
    result.closedByPeer = true;
    break;
  }
  ::close(fd);
  return result;
}

// Opens a new connection for this one request. The timeout applies to the connect and again to the
// request, and a failed connect gives a default HttpReply.
HttpReply httpsGet(int port, const std::string& target, int timeoutMs) {
  TlsClient client;
  if (!client.connect(port, TLS1_2_VERSION, 0, timeoutMs)) return HttpReply{};
  return client.get(target, timeoutMs);
}

HttpReply httpsPost(int port, const std::string& target, const std::string& body,
                    int timeoutMs) {
  TlsClient client;
  if (!client.connect(port, TLS1_2_VERSION, 0, timeoutMs)) return HttpReply{};
  return client.post(target, body, timeoutMs);
}

// Asks for a path unique to this call and waits for its 404 line, relying on the server logging
// requests in order. The space before 404 keeps settle-1 from matching the line of settle-10. The
// reply itself is ignored.
bool waitForEarlierRequestLines(ServerProcess& server, int timeoutMs) {
  static int marker = 0;
  std::string path = "/v1/settle-" + std::to_string(++marker);
  httpsGet(server.port, path, timeoutMs);
  return server.waitForOutput("GET " + path + " 404", timeoutMs);
}

}  // namespace support
