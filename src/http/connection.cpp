#include "http/connection.h"

#include <cstdlib>

#include "http/tls_server.h"
#include "service/log.h"

uint64_t connectionTimeoutMs = 300000;

void setConnectionTimeoutForTesting(uint64_t ms) { connectionTimeoutMs = ms; }

namespace {

const size_t kChunkBytes = 16384;
// A client that sends requests without reading the replies is not read from while this much
// is waiting to be written, and is read again once the queue has drained to the lower mark.
const size_t kPauseReadingQueuedBytes = 16 * 1024 * 1024;
const size_t kResumeReadingQueuedBytes = 4 * 1024 * 1024;
// Received bytes the engine has not taken after a read. The engine takes every complete record
// while the connection is served, so only a peer that goes on sending after its close_notify or
// after a TLS error gets near this; such input would otherwise pile up until the timer fires.
const size_t kMaxUnreadTlsBytes = 1024 * 1024;

// One socket write and the heap copy of the bytes it sends; onWriteDone releases both.
struct OutgoingChunk {
  uv_write_t request{};
  std::vector<char> bytes;
};

ClientConnection* connectionOf(const void* handle) {
  return static_cast<ClientConnection*>(static_cast<const uv_handle_t*>(handle)->data);
}

// Close callback of both handles: the record goes with the last of them.
void freeConnection(uv_handle_t* handle) {
  ClientConnection* conn = connectionOf(handle);
  if (--conn->openHandles > 0) return;
  delete conn;  // frees the TLS engine with both buffers, then the request and response
}

size_t queuedWriteBytes(ClientConnection* conn) {
  return uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&conn->tcp));
}

void resumeReading(ClientConnection* conn);

void onWriteDone(uv_write_t* request, int /*status*/) {
  // A failed or cancelled write (the peer has gone, or the connection closed) is not an error
  // of its own: the next read reports the connection's state.
  ClientConnection* conn = connectionOf(request->handle);
  delete static_cast<OutgoingChunk*>(request->data);  // the request is part of it
  if (conn->readingPaused && !conn->closing &&
      queuedWriteBytes(conn) <= kResumeReadingQueuedBytes) {
    resumeReading(conn);
  }
}

// Step 3 of the pump: hand everything the engine produced to the socket, in order.
void flushTlsOutput(ClientConnection* conn) {
  char buffer[kChunkBytes];
  int n;
  while ((n = BIO_read(conn->writeBio, buffer, sizeof(buffer))) > 0) {
    if (conn->closing) continue;  // the socket is gone; drop what the engine made
    auto* chunk = new OutgoingChunk;
    chunk->bytes.assign(buffer, buffer + n);
    chunk->request.data = chunk;
    uv_buf_t out = uv_buf_init(chunk->bytes.data(), static_cast<unsigned>(n));
    if (uv_write(&chunk->request, reinterpret_cast<uv_stream_t*>(&conn->tcp), &out, 1,
                 onWriteDone) != 0) {
      delete chunk;  // never queued, so no callback will release it
    }
  }
}

// Handles the parser's verdict on a piece of plaintext; false when parsing cannot go on now.
bool parsedOn(ClientConnection* conn, llhttp_errno_t result) {
  if (result == HPE_OK) return true;
  if (result == HPE_PAUSED) {
    // Replies pile up: the client is not read again until onWriteDone resumes.
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&conn->tcp));
    conn->readingPaused = true;
    return false;
  }
  if (conn->parse.limitExceeded) {
    logMessage(WARN, "%s exceeds %zu bytes", conn->parse.limitExceeded, conn->parse.limitBytes);
  } else {
    logMessage(WARN, "llhttp: %s", llhttp_errno_name(result));
  }
  closeConnection(conn);
  return false;
}

// Step 2b of the pump: plaintext from the engine into the parser, one chunk at a time.
// A request completed by a chunk is answered inside llhttp_execute before the next chunk.
void decryptAndParse(ClientConnection* conn) {
  char buffer[kChunkBytes];
  while (true) {
    int n = SSL_read(conn->ssl.get(), buffer, sizeof(buffer));
    if (n <= 0) return;  // no more plaintext for now; close_notify and late errors end nothing
    if (!parsedOn(conn, parseRequestBytes(conn, buffer, static_cast<size_t>(n)))) return;
  }
}

// Step 2a of the pump: advance the handshake with what has arrived. False when it failed.
bool advanceHandshake(ClientConnection* conn) {
  int result = SSL_do_handshake(conn->ssl.get());
  if (result == 1) {
    conn->handshakeDone = true;
    flushTlsOutput(conn);   // the server's last handshake messages
    decryptAndParse(conn);  // application data that came with the client's last message
    return true;
  }
  int reason = SSL_get_error(conn->ssl.get(), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    flushTlsOutput(conn);
    return true;
  }
  // Whatever the engine left in writeBio (an alert) is not sent.
  logSslErrors("handshake");
  return false;
}

void allocReadBuffer(uv_handle_t* /*handle*/, size_t suggested, uv_buf_t* buf) {
  buf->base = static_cast<char*>(malloc(suggested));
  buf->len = buf->base ? suggested : 0;
}

void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  ClientConnection* conn = connectionOf(stream);
  if (nread > 0) {
    // Step 1 of the pump: received bytes into the engine.
    BIO_write(conn->readBio, buf->base, static_cast<int>(nread));
    free(buf->base);
    if (!conn->handshakeDone) {
      if (!advanceHandshake(conn)) {
        closeConnection(conn);
        return;
      }
    } else {
      decryptAndParse(conn);
    }
    if (!conn->closing && BIO_ctrl_pending(conn->readBio) > kMaxUnreadTlsBytes) {
      logMessage(WARN, "unread TLS input exceeds %zu bytes", kMaxUnreadTlsBytes);
      closeConnection(conn);
    }
    return;
  }
  free(buf->base);
  if (nread == 0) return;
  if (nread != UV_EOF) {
    logMessage(INFO, "client disconnected: %s", uv_strerror(static_cast<int>(nread)));
  }
  closeConnection(conn);
}

// The backlog has drained: first the plaintext held back, then the engine, then the socket.
void resumeReading(ClientConnection* conn) {
  conn->readingPaused = false;
  std::string held;
  held.swap(conn->heldPlaintext);
  if (!parsedOn(conn, parseRequestBytes(conn, held.data(), held.size()))) return;
  uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->tcp), allocReadBuffer, onRead);
  decryptAndParse(conn);
}

void onIdleTimeout(uv_timer_t* timer) {
  logMessage(INFO, "idle timeout");
  closeConnection(connectionOf(timer));
}

void onKeepAliveTimeout(uv_timer_t* timer) { closeConnection(connectionOf(timer)); }

bool attachTlsEngine(ClientConnection* conn, SSL_CTX* context) {
  conn->ssl.reset(SSL_new(context));
  if (!conn->ssl) return false;
  BIO* readBio = BIO_new(BIO_s_mem());
  BIO* writeBio = BIO_new(BIO_s_mem());
  if (!readBio || !writeBio) {
    BIO_free(readBio);
    BIO_free(writeBio);
    return false;
  }
  SSL_set_bio(conn->ssl.get(), readBio, writeBio);  // the engine owns both from here on
  conn->readBio = readBio;
  conn->writeBio = writeBio;
  SSL_set_accept_state(conn->ssl.get());
  return true;
}

bool readPeerAddress(ClientConnection* conn) {
  sockaddr_storage address{};
  int length = sizeof(address);
  if (uv_tcp_getpeername(&conn->tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  char text[46] = {};
  int result = address.ss_family == AF_INET
                   ? uv_ip4_name(reinterpret_cast<sockaddr_in*>(&address), text, sizeof(text))
                   : uv_ip6_name(reinterpret_cast<sockaddr_in6*>(&address), text, sizeof(text));
  if (result != 0) return false;
  conn->peerIp = text;
  return true;
}

}  // namespace

void acceptClient(uv_stream_t* server, SSL_CTX* context) {
  auto* conn = new ClientConnection;
  // Both handles are initialised up front so that every close path closes the same two.
  uv_tcp_init(server->loop, &conn->tcp);
  uv_timer_init(server->loop, &conn->idleTimer);
  conn->tcp.data = conn;
  conn->idleTimer.data = conn;
  conn->openHandles = 2;

  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&conn->tcp)) != 0) {
    closeConnection(conn);
    return;
  }
  uv_tcp_nodelay(&conn->tcp, 1);
  if (!attachTlsEngine(conn, context)) {
    logSslErrors("accept");
    logMessage(WARN, "connection dropped: no TLS engine");
    closeConnection(conn);
    return;
  }
  initRequestParser(conn);
  if (!readPeerAddress(conn)) {
    logMessage(WARN, "connection dropped: no peer address");
    closeConnection(conn);
    return;
  }
  int result = uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->tcp), allocReadBuffer, onRead);
  if (result != 0) {
    logMessage(WARN, "connection dropped: %s", uv_strerror(result));
    closeConnection(conn);
    return;
  }
  uv_timer_start(&conn->idleTimer, onIdleTimeout, connectionTimeoutMs, 0);
}

void tlsWrite(ClientConnection* conn, const std::string& data) {
  if (!conn || !conn->ssl) return;
  // With memory buffers the engine takes the whole buffer in one call.
  if (!data.empty()) SSL_write(conn->ssl.get(), data.data(), static_cast<int>(data.size()));
  flushTlsOutput(conn);
}

void tlsWriteHeadAndBody(ClientConnection* conn, const std::string& head,
                         const std::vector<uint8_t>& body) {
  if (!conn || !conn->ssl) return;
  SSL_write(conn->ssl.get(), head.data(), static_cast<int>(head.size()));
  if (!body.empty()) SSL_write(conn->ssl.get(), body.data(), static_cast<int>(body.size()));
  flushTlsOutput(conn);
}

bool replyBacklogFull(ClientConnection* conn) {
  return queuedWriteBytes(conn) > kPauseReadingQueuedBytes;
}

void restartKeepAliveTimer(ClientConnection* conn) {
  if (conn->closing || conn->openHandles == 0) return;
  uv_timer_stop(&conn->idleTimer);
  uv_timer_start(&conn->idleTimer, onKeepAliveTimeout, connectionTimeoutMs, 0);
}

void closeConnection(ClientConnection* conn) {
  if (conn->closing) return;
  conn->closing = true;
  uv_timer_stop(&conn->idleTimer);
  uv_close(reinterpret_cast<uv_handle_t*>(&conn->idleTimer), freeConnection);
  // Writes still queued complete as cancelled before this close completes.
  uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), freeConnection);
}
