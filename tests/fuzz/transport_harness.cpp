// The transport under real TLS: the listener and its accept loop, the connection's pump, parser,
// replies, output path and timers, driven by up to three OpenSSL clients on loopback. Each
// client's engine works over memory BIOs, so the harness decides which bytes reach the socket
// and when: plaintext in records of any size, records cut across socket writes, raw bytes and
// hand-made records, close_notify, a half close, a reset, key updates and renegotiation.
// The server loop runs between steps until nothing moves; timers are made due at once.
//
// Input: one byte of set-up flags, then operations (see Op); each operation byte names its
// client in its high nibble.
//
// Checked: a client that sent only what its engine made decrypts everything the server sends
// and reads it as well-framed HTTP replies; once all clients are gone and the timers have run,
// no connection is left.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <llhttp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <uv.h>

#include "fuzz_identity.h"
#include "http/connection.h"
#include "http/http_server.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "http/tls_server.h"
#include "service/log.h"
#include "sync/pairing.h"

using namespace pos;

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "transport harness: %s\n", what);
  abort();
}

const char* const kPairingCode = "Q7X9K2";
// Largest reply of the bytes route, and a bound on unsent replies that one client that does not
// read stays below (its reading pauses first) and two such clients pass.
const size_t kMaxTestReplyBytes = 4 * 1024 * 1024;
const size_t kUnsentReplyLimit = 2 * 1024 * 1024;
const int kMaxClients = 3;
// Loop turns without progress after which the server is taken to be waiting for its clients.
const int kQuietTurns = 3;
const int kMaxTurns = 20000;

// The server's record lives to the end of the process: freeing its TLS context after OpenSSL's
// own clean-up at exit would touch freed state.
HttpServer& transport = *new HttpServer;
LogFile requestLog;
std::optional<PairingState> pairing;  // made anew for each input
int serverPort = 0;
SSL_CTX* clientContext12 = nullptr;  // TLS 1.2 only
SSL_CTX* clientContext13 = nullptr;  // TLS 1.3 only
uint32_t sourceAddressCounter = 0;

// GET /v1/bytes?n=N: N bytes; the output gathered so far leaves first, as before a database call.
void sendTestBytes(const Request& request, Response& response, RouteContext&) {
  size_t n = std::min<size_t>(std::strtoul(queryParam(request, "n", "0").c_str(), nullptr, 10),
                              kMaxTestReplyBytes);
  flushGatheredOutput(transport);
  std::vector<uint8_t> bytes(n, 'b');
  sendBytes(response, 200, bytes, "application/octet-stream");
}

bool writeCertificate(const std::string& certFile, const std::string& keyFile) {
  // Ed25519 signs and verifies handshakes in microseconds; an EC or RSA key would make them the
  // cost of each input.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  bool ok = X509_sign(cert, key, nullptr) > 0;
  FILE* out = fopen(certFile.c_str(), "w");
  ok = ok && out && PEM_write_X509(out, cert) == 1;
  if (out) fclose(out);
  out = fopen(keyFile.c_str(), "w");
  ok = ok && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (out) fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

SSL_CTX* makeClientContext(int version) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set1_groups_list(context, "X25519");  // the fastest key exchange, as for the key
  // A server that closes without close_notify is a normal end here, not an error.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);  // resumed by SSL_set_session
  return context;
}

int serverConnections() {
  int count = 0;
  uv_walk(
      transport.loop,
      [](uv_handle_t* handle, void* arg) {
        if (handle->type == UV_TCP &&
            handle != reinterpret_cast<uv_handle_t*>(&transport.listener)) {
          ++*static_cast<int*>(arg);
        }
      },
      &count);
  return count;
}

// Every armed timer (connection timers, the listener's retry, the memory trim) fires in the
// next turn, as if its time had come.
void expireTimers() {
  std::vector<uv_timer_t*> timers;
  uv_walk(
      transport.loop,
      [](uv_handle_t* handle, void* arg) {
        if (handle->type == UV_TIMER && uv_is_active(handle) && !uv_is_closing(handle)) {
          static_cast<std::vector<uv_timer_t*>*>(arg)->push_back(
              reinterpret_cast<uv_timer_t*>(handle));
        }
      },
      &timers);
  // timer_cb is where libuv keeps the callback of a started timer.
  for (uv_timer_t* timer : timers) uv_timer_start(timer, timer->timer_cb, 0, 0);
}

struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  BIO* fromServer = nullptr;  // owned by ssl
  BIO* toServer = nullptr;    // owned by ssl
  bool faithful = true;  // sent only what its engine made: the server's output must decrypt
  bool reading = true;   // takes what the server sends
  bool gone = false;     // socket closed by the harness
  bool broken = false;   // its engine failed; it sends no more through it
  bool peerClosed = false;
  bool manualHandshake = false;  // advanced only by kHandshakeStep
  std::string plaintext;  // decrypted reply bytes not yet framed
  llhttp_t replies{};  // frames the decrypted bytes as HTTP replies
  llhttp_settings_t replySettings{};

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

bool openSocket(Client& client, bool smallWindow) {
  client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client.fd < 0) return false;
  if (smallWindow) {
    int size = 4096;
    setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  // Each client comes from an address of its own in 127/8, so that the few connections that
  // end in TIME_WAIT never exhaust the ports of one address (where only 127.0.0.1 is local,
  // the system picks the source).
  int one = 1;
  setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  uint32_t n = sourceAddressCounter++ % 65000 + 1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | n);
  if (bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 &&
      errno != EADDRNOTAVAIL) {
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(serverPort));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) return false;
  return fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK) == 0;
}

void startEngine(Client& client, SSL_CTX* context, SSL_SESSION* resume) {
  client.ssl = SSL_new(context);
  client.fromServer = BIO_new(BIO_s_mem());
  client.toServer = BIO_new(BIO_s_mem());
  SSL_set_bio(client.ssl, client.fromServer, client.toServer);
  SSL_set_connect_state(client.ssl);
  if (resume) SSL_set_session(client.ssl, resume);
  llhttp_settings_init(&client.replySettings);
  llhttp_init(&client.replies, HTTP_RESPONSE, &client.replySettings);
}

// Writes all of bytes to the socket, waiting for the server to take some when it is full.
void sendAll(Client& client, const char* bytes, size_t length);

bool turn();

// What the client's engine produced goes to the server.
bool flushEngine(Client& client) {
  char* data = nullptr;
  long pending = BIO_get_mem_data(client.toServer, &data);
  if (pending <= 0) return false;
  std::string bytes(data, static_cast<size_t>(pending));
  (void)BIO_reset(client.toServer);
  sendAll(client, bytes.data(), bytes.size());
  return true;
}

// Frames the decrypted bytes as replies; a faithful client never gets bytes that are not HTTP.
void frameReplies(Client& client) {
  if (client.plaintext.empty()) return;
  llhttp_errno_t result =
      llhttp_execute(&client.replies, client.plaintext.data(), client.plaintext.size());
  client.plaintext.clear();
  if (client.faithful) check(result == HPE_OK, "a reply is not well-framed HTTP");
}

// Takes what arrived on the socket into the engine and reads from it; true on progress.
bool receive(Client& client) {
  if (client.gone || !client.reading) return false;
  bool moved = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(client.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      BIO_write(client.fromServer, buffer, static_cast<int>(n));
      moved = true;
      continue;
    }
    if (n == 0 && !client.peerClosed) {
      client.peerClosed = true;
      moved = true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.peerClosed = true;
    break;
  }
  if (client.broken) {
    (void)BIO_reset(client.fromServer);
    return moved;
  }
  // The server's engines share this thread's error queue, and SSL_get_error reads it: what
  // they left there is not this client's.
  ERR_clear_error();
  if (!SSL_is_init_finished(client.ssl)) {
    if (client.manualHandshake) return moved;
    int result = SSL_do_handshake(client.ssl);
    int reason = SSL_get_error(client.ssl, result);
    if (result != 1 && reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      check(!client.faithful, "the handshake of a faithful client failed");
      client.broken = true;
    }
    if (flushEngine(client)) moved = true;
    if (!SSL_is_init_finished(client.ssl)) return moved;
  }
  for (;;) {
    int n = SSL_read(client.ssl, buffer, sizeof(buffer));
    if (n > 0) {
      client.plaintext.append(buffer, static_cast<size_t>(n));
      moved = true;
      continue;
    }
    int reason = SSL_get_error(client.ssl, n);
    if (reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL) {
      if (client.faithful) ERR_print_errors_fp(stderr);
      check(!client.faithful, "a faithful client cannot decrypt the server's output");
      client.broken = true;
    }
    break;
  }
  // The engine may answer: a key update, or the alert of a refused renegotiation.
  if (!client.broken && flushEngine(client)) moved = true;
  frameReplies(client);
  ERR_clear_error();
  return moved;
}

std::vector<std::unique_ptr<Client>> clients;

// One loop turn that polls without waiting, then every client takes what it was sent.
bool turn() {
  uv_run(transport.loop, UV_RUN_NOWAIT);
  bool moved = false;
  for (auto& client : clients) moved |= receive(*client);
  return moved;
}

// Runs the loop until neither the server nor a client has anything to do.
void settle() {
  int quiet = 0;
  for (int i = 0; i < kMaxTurns && quiet < kQuietTurns; i++) quiet = turn() ? 0 : quiet + 1;
}

// Loopback delivers at once as a rule, but a loaded machine may hand the work to a kernel
// thread: what must happen is waited for, up to a few seconds, before it counts as a fault.
template <typename Done>
bool settleUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    settle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(200);
  }
}

void sendAll(Client& client, const char* bytes, size_t length) {
  if (client.gone) return;
  int stuck = 0;
  while (length > 0) {
    ssize_t n = send(client.fd, bytes, length, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      stuck = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the server has gone
    // The server does not read (it has paused this client, or is gone): the rest is dropped,
    // and what the server reads from here on is no longer what the engine made.
    if (!turn() && ++stuck > kMaxTurns / 100) {
      client.faithful = false;
      return;
    }
  }
}

void resetClient(Client& client) {
  if (client.gone) return;
  linger abort{1, 0};
  setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(client.fd);
  client.fd = -1;
  client.gone = true;
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // A length: most bytes give 0..249, the last few give up to 24 KiB.
  size_t length() {
    uint8_t b = byte();
    return b < 250 ? b : static_cast<size_t>(b - 249) * 4096;
  }
  std::string bytes(size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

enum Op {
  kWrite,         // [length][bytes]: one SSL_write, sent in one piece
  kWriteRecords,  // [length][record size - 1][bytes]: many records, sent in one piece
  kWriteSplit,    // [length][cut][bytes]: one SSL_write, its bytes sent in two pieces
  kRaw,           // [length][bytes]: straight to the socket
  kRawRecord,     // [content type][length][bytes]: a record header made here, then the bytes
  kToggleReading,
  kCloseNotify,
  kHalfClose,
  kExpireTimers,  // [flags]: bit 0 sets the connection timeout to 0 while they fire
  kKeyUpdate,     // a key update under TLS 1.3, a renegotiation under TLS 1.2
  kHandshakeStep,
  kReset,
  kLargeReplies,  // [count][size]: count requests of size * 64 KiB bytes in one record
  kOps
};

void writePlaintext(Client& client, const std::string& text, size_t recordSize, size_t cut) {
  if (client.gone || client.broken || text.empty()) return;
  for (size_t at = 0; at < text.size(); at += recordSize) {
    int piece = static_cast<int>(std::min(recordSize, text.size() - at));
    int result = SSL_write(client.ssl, text.data() + at, piece);
    if (result <= 0) break;  // the handshake is not done yet; its bytes still go
  }
  char* data = nullptr;
  long pending = BIO_get_mem_data(client.toServer, &data);
  if (pending <= 0) return;
  std::string bytes(data, static_cast<size_t>(pending));
  (void)BIO_reset(client.toServer);
  cut = cut % bytes.size();
  if (cut > 0) {
    sendAll(client, bytes.data(), cut);
    settle();
  }
  sendAll(client, bytes.data() + cut, bytes.size() - cut);
}

void runOp(Input& in, Client& client, int op) {
  ERR_clear_error();
  switch (op) {
    case kWrite: {
      std::string text = in.bytes(in.length());
      writePlaintext(client, text, SSL3_RT_MAX_PLAIN_LENGTH, 0);
      break;
    }
    case kWriteRecords: {
      size_t length = in.length();
      size_t recordSize = in.byte() + 1u;
      writePlaintext(client, in.bytes(length), recordSize, 0);
      break;
    }
    case kWriteSplit: {
      size_t length = in.length();
      size_t cut = in.byte();
      writePlaintext(client, in.bytes(length), SSL3_RT_MAX_PLAIN_LENGTH, cut);
      break;
    }
    case kRaw: {
      std::string bytes = in.bytes(in.length());
      client.faithful = false;
      sendAll(client, bytes.data(), bytes.size());
      break;
    }
    case kRawRecord: {
      uint8_t type = in.byte();
      std::string payload = in.bytes(in.length());
      std::string record = {static_cast<char>(type), 3, 3,
                            static_cast<char>(payload.size() >> 8),
                            static_cast<char>(payload.size() & 0xff)};
      record += payload;
      client.faithful = false;
      sendAll(client, record.data(), record.size());
      break;
    }
    case kToggleReading:
      client.reading = !client.reading;
      break;
    case kCloseNotify:
      if (client.gone || client.broken) break;
      SSL_shutdown(client.ssl);
      flushEngine(client);
      break;
    case kHalfClose:
      if (!client.gone) shutdown(client.fd, SHUT_WR);
      break;
    case kExpireTimers: {
      bool zero = in.byte() & 1;
      if (zero) transport.limits.connectionTimeoutMs = 0;
      expireTimers();
      settle();
      transport.limits.connectionTimeoutMs = HttpLimits{}.connectionTimeoutMs;
      break;
    }
    case kKeyUpdate:
      if (client.gone || client.broken || !SSL_is_init_finished(client.ssl)) break;
      if (SSL_version(client.ssl) == TLS1_3_VERSION) {
        SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED);
      } else {
        client.faithful = false;  // the server refuses with an alert
        SSL_renegotiate(client.ssl);
      }
      SSL_do_handshake(client.ssl);
      flushEngine(client);
      break;
    case kHandshakeStep: {
      if (client.gone || client.broken || SSL_is_init_finished(client.ssl)) break;
      int result = SSL_do_handshake(client.ssl);
      int reason = SSL_get_error(client.ssl, result);
      if (result != 1 && reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        check(!client.faithful, "the handshake of a faithful client failed");
        client.broken = true;
      }
      flushEngine(client);
      break;
    }
    case kReset:
      resetClient(client);
      break;
    case kLargeReplies: {
      int count = in.byte() % 8 + 1;
      size_t size = (in.byte() % 64 + 1) * size_t{65536};
      std::string text;
      for (int i = 0; i < count; i++) {
        text += "GET /v1/bytes?n=" + std::to_string(size) + " HTTP/1.1\r\n\r\n";
      }
      writePlaintext(client, text, SSL3_RT_MAX_PLAIN_LENGTH, 0);
      break;
    }
  }
  ERR_clear_error();
}

// Set-up flags of the first input byte.
struct Setup {
  int clients;         // bits 0-1: 1 to 3
  bool tls12;          // bit 2: every client speaks TLS 1.2, else TLS 1.3
  bool stallAccept;    // bit 3: the first accept finds no descriptor free
  bool resume;         // bit 4: the later clients resume the first one's session
  bool handshakeByOp;  // bit 5: handshakes advance only by operations
  bool smallWindows;   // bit 6: the clients' receive buffers are small
};

Setup readSetup(uint8_t b) {
  return {1 + (b & 3) % kMaxClients, (b & 4) != 0, (b & 8) != 0, (b & 16) != 0,
          (b & 32) != 0, (b & 64) != 0};
}

// The first accept fails as with no descriptor left: the soft limit is the lowest free one.
void acceptWithoutDescriptors() {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int probe = dup(0);
  if (probe < 0) return;
  close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  setrlimit(RLIMIT_NOFILE, &low);
  uv_run(transport.loop, UV_RUN_NOWAIT);
  setrlimit(RLIMIT_NOFILE, &saved);
  expireTimers();  // the retry
}

// Connects the clients; each is accepted before the next connects.
void connectClients(const Setup& setup) {
  SSL_CTX* context = setup.tls12 ? clientContext12 : clientContext13;
  for (int i = 0; i < setup.clients; i++) {
    auto client = std::make_unique<Client>();
    int before = serverConnections();
    check(openSocket(*client, setup.smallWindows), "cannot connect to the server");
    if (i == 0 && setup.stallAccept) acceptWithoutDescriptors();
    check(settleUntil([&] { return serverConnections() == before + 1; }),
          "a client was not accepted");
    SSL_SESSION* resume = nullptr;
    if (setup.resume && i > 0) resume = SSL_get1_session(clients[0]->ssl);
    startEngine(*client, context, resume);
    client->manualHandshake = setup.handshakeByOp;
    if (resume) SSL_SESSION_free(resume);
    clients.push_back(std::move(client));
    if (!setup.handshakeByOp) {
      Client& ready = *clients.back();
      SSL_do_handshake(ready.ssl);
      flushEngine(ready);
      check(settleUntil([&] { return SSL_is_init_finished(ready.ssl) == 1; }),
            "a handshake did not complete");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cacheTlsRecordBuffers();  // as the server does, before anything uses OpenSSL
  signal(SIGPIPE, SIG_IGN);
  std::string dir = std::filesystem::temp_directory_path() /
                    ("pos-fuzz-transport-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string certFile = dir + "/cert.pem";
  std::string keyFile = dir + "/key.pem";
  check(writeCertificate(certFile, keyFile), "cannot write the certificate");

  transport.identity = fuzzIdentity("fuzz-token");
  transport.router.add("GET", "/v1/client",
                       [](const Request& request, Response& response, RouteContext& context) {
                         handleClient(*pairing, request, response, context);
                       });
  transport.router.add("GET", "/v1/bytes", sendTestBytes);
  transport.router.add("GET", "/v1/throws", [](const Request&, Response&, RouteContext&) {
    throw std::runtime_error("handler failure");
  });
  transport.requestCallback = handleRequest;
  openRequestLog(requestLog, "/dev/null");
  transport.requestLog = &requestLog;
  transport.limits.unsentReplyLimit = kUnsentReplyLimit;

  check(startServer(transport, uv_default_loop(), "127.0.0.1", 0, certFile.c_str(),
                    keyFile.c_str()) == 0,
        "the server does not start");
  std::filesystem::remove_all(dir);
  sockaddr_in bound{};
  int length = sizeof(bound);
  uv_tcp_getsockname(&transport.listener, reinterpret_cast<sockaddr*>(&bound), &length);
  serverPort = ntohs(bound.sin_port);
  clientContext12 = makeClientContext(TLS1_2_VERSION);
  clientContext13 = makeClientContext(TLS1_3_VERSION);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data, size, 1};
  pairing.emplace();
  pairing->addPending(kPairingCode, "ZARN-POS");

  connectClients(readSetup(data[0]));
  while (!in.done()) {
    uint8_t op = in.byte();
    Client& client = *clients[(op >> 4) % clients.size()];
    runOp(in, client, (op & 15) % kOps);
    settle();
  }

  // The clients go; every connection ends, at the latest when its timer fires.
  for (auto& client : clients) client->reading = true;
  settle();
  for (auto& client : clients) resetClient(*client);
  bool allEnded = settleUntil([] {
    transport.limits.connectionTimeoutMs = 0;
    expireTimers();
    settle();
    transport.limits.connectionTimeoutMs = HttpLimits{}.connectionTimeoutMs;
    return serverConnections() == 0;
  });
  check(allEnded, "a connection outlived its client and its timer");
  clients.clear();
  return 0;
}
