// The transport's state: the listener, the connections, their output and the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <uv.h>

#include "http/request_parser.h"
#include "http/router.h"
#include "service/log.h"

namespace pos {

struct ClientConnection;

// The bounds and times of the transport. Set before serving starts (a test build sets its own);
// not changed while connections are served.
struct HttpLimits {
  // A connection ends silently once it has been idle this long after its latest request.
  uint64_t connectionTimeoutMs = 300000;
  // Unsent reply bytes of all connections together above which the connection holding the
  // most is closed.
  size_t unsentReplyLimit = 256 * 1024 * 1024;
  // How long a closing connection waits for the client to close once its sending side is shut:
  // the time without input, and the time in all.
  uint64_t lingerQuietMs = 5000;
  uint64_t lingerTotalMs = 30000;
  // How long the shutdown waits for replies to be written, in all.
  uint64_t shutdownWriteLimitMs = 30000;
  // The bodies being received or handled count against this budget, a declared body whole
  // from its head on, a chunked one as it arrives: a request whose body would pass it is
  // refused (with 503, see connection.cpp).
  size_t requestBodyBudget = 256 * 1024 * 1024;
};

// The connections whose TLS engines produced output during this loop turn, oldest first, and
// the check handle that sends it at the end of the turn (see connection.cpp).
struct GatheredOutput {
  ClientConnection* first = nullptr;
  ClientConnection* last = nullptr;
  size_t bytes = 0;  // their output together
  uv_check_t flusher{};
  bool flusherReady = false;
};

// The shutdown's drain (drainConnections).
struct ShutdownDrain {
  bool active = false;
  std::function<void()> done;  // runs once, when the last connection has been freed
  uv_timer_t deadline{};
};

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

struct BioMethodDeleter {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// One per server. Its handles and connections point back to it through their data pointers,
// so it stays where it was built: it is neither copied nor moved.
struct HttpServer {
  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  HttpLimits limits;

  // The listener (tls_server.cpp). Clients are accepted from a poll on a duplicate of the
  // listener's socket; closing the listener ends accepting at the next turn.
  uv_loop_t* loop = nullptr;  // the loop given to startServer
  std::unique_ptr<SSL_CTX, SslContextDeleter> context;
  uv_tcp_t listener{};  // closed only by the signal shutdown
  uv_poll_t acceptPoll{};
  uv_timer_t acceptRetryTimer{};
  int acceptFd = -1;
  // An accept found no descriptor; logged once, until every waiting client has been accepted.
  bool acceptStalled = false;

  // The connections (connection.cpp).
  ClientConnection* openConnections = nullptr;  // every connection not freed yet
  size_t totalUnsentBytes = 0;                  // queued socket writes of all of them
  GatheredOutput gathered;
  std::unique_ptr<BIO_METHOD, BioMethodDeleter> wireMethod;  // the engines' BIO, made once
  ShutdownDrain drain;
  // Memory given back since the allocator last returned its free pages, and the timer that
  // has it return them.
  uv_timer_t trimTimer{};
  bool trimTimerReady = false;
  size_t releasedSinceTrim = 0;
  // Every read lands in this one buffer: the loop runs one callback at a time, and the pump
  // takes the bytes, or keeps a copy of the few the engine leaves, before the read returns.
  char readBuffer[65536];

  // Requests (request_parser.cpp): the callback that answers a complete one, installed before
  // the server listens, and the body bytes of all connections counted against the budget.
  RequestCallback requestCallback = nullptr;
  size_t bodyBytesHeld = 0;

  // Routing (router.cpp). Each handler gets its own copy of the identity. Without a request
  // log the answered requests get their console line only.
  Router router;
  nlohmann::json identity;
  LogFile* requestLog = nullptr;
  ConsoleLine console;  // the console line of each answered request
};

// The record of a handle of the server's own (listener poll and timer, flusher, trim timer, drain
// deadline), whose data points to it.
inline HttpServer& serverOf(const void* handle) {
  return *static_cast<HttpServer*>(static_cast<const uv_handle_t*>(handle)->data);
}

}  // namespace pos
