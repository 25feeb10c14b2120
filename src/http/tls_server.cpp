#include "http/tls_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/err.h>

#include "http/connection.h"
#include "http/http_server.h"
#include "service/log.h"

namespace pos {

namespace {

const int kListenBacklog = 128;
const int kAcceptsPerTurn = 128;
const uint64_t kAcceptRetryMs = 100;

// Clients are accepted here rather than by libuv, which on EMFILE silently accepts and drops
// every waiting client. When no descriptor is left, accepting pauses and is retried by a timer,
// so the clients wait in the backlog and are served once descriptors are free again. The poll
// watches a duplicate of the listener's socket; closing the listener (the signal shutdown)
// ends accepting at the next turn. The poll and the timer find the server through their data.
void onAcceptable(uv_poll_t* poll, int status, int events);

// Blocks of record-buffer size kept after OpenSSL freed them. A connection holds at most a read
// and a write buffer while it is served and none when idle, so a few blocks serve every request;
// without them each request asks malloc for two large blocks, and each such request makes glibc
// sort all its small free chunks again.
const size_t kRecordBufferMin = 16 * 1024;
const size_t kRecordBufferMax = 24 * 1024;
const int kKeptRecordBuffers = 8;

struct RecordBufferCache {
  std::mutex mutex;  // the database driver may use OpenSSL on threads of its own
  void* blocks[kKeptRecordBuffers] = {};
  size_t sizes[kKeptRecordBuffers] = {};
  int count = 0;
};
// The one piece of process state outside the server record: OpenSSL's memory functions are
// process-wide and are called without a pointer of ours, so their cache can only live here.
RecordBufferCache recordBuffers;

void* tlsMalloc(size_t size, const char* /*file*/, int /*line*/) {
  if (size >= kRecordBufferMin && size <= kRecordBufferMax) {
    std::lock_guard<std::mutex> lock(recordBuffers.mutex);
    for (int i = recordBuffers.count - 1; i >= 0; i--) {
      if (recordBuffers.sizes[i] < size) continue;
      void* block = recordBuffers.blocks[i];
      recordBuffers.count--;
      recordBuffers.blocks[i] = recordBuffers.blocks[recordBuffers.count];
      recordBuffers.sizes[i] = recordBuffers.sizes[recordBuffers.count];
      return block;
    }
  }
  return malloc(size);
}

void* tlsRealloc(void* block, size_t size, const char* /*file*/, int /*line*/) {
  return realloc(block, size);
}

void tlsFree(void* block, const char* /*file*/, int /*line*/) {
  if (!block) return;
  size_t usable = malloc_usable_size(block);
  if (usable >= kRecordBufferMin && usable <= kRecordBufferMax) {
    std::lock_guard<std::mutex> lock(recordBuffers.mutex);
    if (recordBuffers.count < kKeptRecordBuffers) {
      recordBuffers.blocks[recordBuffers.count] = block;
      recordBuffers.sizes[recordBuffers.count] = usable;
      recordBuffers.count++;
      return;
    }
  }
  free(block);
}

bool listenerClosed(HttpServer& http) {
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&http.listener))) return false;
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&http.acceptPoll))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&http.acceptPoll), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&http.acceptRetryTimer), nullptr);
    close(http.acceptFd);
  }
  return true;
}

void onAcceptRetry(uv_timer_t* timer) {
  HttpServer& http = serverOf(timer);
  if (listenerClosed(http)) return;
  uv_poll_start(&http.acceptPoll, UV_READABLE, onAcceptable);
}

void acceptWaitingClients(HttpServer& http) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    int fd = accept4(http.acceptFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptClient(http, fd, peer);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      http.acceptStalled = false;
      return;
    }
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EMFILE || error == ENFILE) {
      if (!http.acceptStalled) {
        logMessage(LogLevel::WARN, "accept: %s; new clients wait until descriptors are free",
                   uv_strerror(uv_translate_sys_error(error)));
      }
      http.acceptStalled = true;
    } else {
      logMessage(LogLevel::ERROR, "accept: %s", uv_strerror(uv_translate_sys_error(error)));
    }
    uv_poll_stop(&http.acceptPoll);
    uv_timer_start(&http.acceptRetryTimer, onAcceptRetry, kAcceptRetryMs, 0);
    return;
  }
}

void onAcceptable(uv_poll_t* poll, int status, int) {
  HttpServer& http = serverOf(poll);
  if (listenerClosed(http)) return;
  if (status < 0) {
    logMessage(LogLevel::ERROR, "accept: %s", uv_strerror(status));
    return;
  }
  acceptWaitingClients(http);
}

// Many clients need many descriptors: the soft limit goes up to what the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logMessage(LogLevel::WARN, "open file limit stays at %llu: %s", static_cast<unsigned long long>(soft),
               strerror(errno));
  }
}

// An encrypted key is refused like any key that cannot be read, instead of asking for a pass
// phrase on the terminal.
int refusePassPhrase(char*, int, int, void*) { return 0; }

// The server context: TLS 1.2 at least, the library's defaults otherwise.
bool createServerContext(HttpServer& http, const char* certFile, const char* keyFile) {
  http.context.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* context = http.context.get();
  if (!context) {
    logSslErrors("SSL_CTX_new");
    return false;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A client may not renegotiate: the engine answers with a no_renegotiation alert.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(context, refusePassPhrase);
  // Sessions are resumed from tickets only: a cache of TLS 1.2 sessions would grow with every
  // new client and be swept every 255 handshakes.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                              SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (SSL_CTX_use_certificate_chain_file(context, certFile) != 1) {
    logSslErrors("cert");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
    logSslErrors("key");
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    logSslErrors("check_key");
    return false;
  }
  return true;
}

}  // namespace

bool cacheTlsRecordBuffers() {
  return CRYPTO_set_mem_functions(tlsMalloc, tlsRealloc, tlsFree) == 1;
}

void logSslErrors(const char* label) {
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    logMessage(LogLevel::WARN, "[%s] SSL: %s", label, text);
  }
}

int startServer(HttpServer& http, uv_loop_t* loop, const char* bindAddress, int port,
                const char* certFile, const char* keyFile) {
  http.loop = loop;
  raiseOpenFileLimit();
  if (!createServerContext(http, certFile, keyFile)) return -1;

  uv_tcp_t& listener = http.listener;
  uv_tcp_init(loop, &listener);
  listener.data = &http;
  // Text that is not a dotted IPv4 address, or a port beyond 16 bits, is refused rather than
  // silently turned into another address or port.
  if (port < 0 || port > 65535) {
    logMessage(LogLevel::ERROR, "bind: invalid port %d", port);
    return UV_EINVAL;
  }
  sockaddr_in address{};
  int result = uv_ip4_addr(bindAddress, port, &address);
  if (result != 0) {
    logMessage(LogLevel::ERROR, "bind: invalid address %s", bindAddress);
    return result;
  }
  result = uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0);
  if (result != 0) {
    logMessage(LogLevel::ERROR, "bind: %s", uv_strerror(result));
    return result;
  }
  uv_os_fd_t socket = -1;
  uv_fileno(reinterpret_cast<uv_handle_t*>(&listener), &socket);
  // libuv reports an address in use only when listening; the bind is tried again to learn it.
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  bool unbound = getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
                 bound.sin_port == 0;
  if ((unbound &&
       bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ||
      listen(socket, kListenBacklog) != 0) {
    result = uv_translate_sys_error(errno);
    logMessage(LogLevel::ERROR, "listen: %s", uv_strerror(result));
    return result;
  }
  http.acceptFd = dup(socket);
  if (http.acceptFd < 0 || uv_poll_init(loop, &http.acceptPoll, http.acceptFd) != 0) {
    result = http.acceptFd < 0 ? uv_translate_sys_error(errno) : UV_EBADF;
    logMessage(LogLevel::ERROR, "listen: %s", uv_strerror(result));
    return result;
  }
  http.acceptPoll.data = &http;
  uv_timer_init(loop, &http.acceptRetryTimer);
  http.acceptRetryTimer.data = &http;
  uv_poll_start(&http.acceptPoll, UV_READABLE, onAcceptable);
  logMessage(LogLevel::OK, "HTTPS server listening on %s:%d", bindAddress, port);
  return 0;
}

}  // namespace pos
