// The life of a client connection: reading, the TLS pump (the engine's BIO of our own, the
// handshake, decryption into the parser, and the output gathered per connection and sent at the
// end of the loop turn), the reply backlog, the closing sequence and the shutdown's drain. The
// TLS pump lives here rather than beside the listener in tls_server.cpp, which only accepts:
// it runs on the connection's own buffers and state.
#include "http/connection.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/err.h>

#include "http/http_server.h"
#include "http/response.h"
#include "http/tls_server.h"
#include "service/log.h"

namespace pos {

namespace {

const size_t kChunkBytes = 16384;  // plaintext per SSL_read and per TLS record
// A client that sends requests without reading the replies is not read from while more than
// this waits behind the reply being written, and is read again below the lower mark.
const size_t kPauseReadingWaitingBytes = 1024 * 1024;
const size_t kResumeReadingWaitingBytes = 256 * 1024;
// Received bytes the engine has not taken after a read. The engine takes every complete record
// while the connection is served, so only a peer that goes on sending after its close_notify or
// after a TLS error gets near this; such input would otherwise pile up until the timer fires.
const size_t kMaxUnreadTlsBytes = 1024 * 1024;
// Memory given back by connections and replies after which the allocator is asked to return
// its free pages to the system, a moment later so that a burst is trimmed once.
const size_t kTrimAfterReleasedBytes = 8 * 1024 * 1024;
const uint64_t kTrimDelayMs = 1000;
const size_t kConnectionFootprintBytes = 16 * 1024;  // about what an idle connection holds
const size_t kHandshakeScratchBytes = 16 * 1024;     // what the engine frees after a handshake
// An output buffer given back after its bytes were written counts towards the trim above only
// from this size on: the small buffer of each reply would have it trimmed every moment.
const size_t kCountedOutputCapacity = 64 * 1024;
// Gathered output above which it is sent without waiting for the end of the loop turn, so that
// a client's pipelined requests count their replies against the pause above.
const size_t kFlushGatheredBytes = 64 * 1024;

// The TLS engine of a connection reads and writes through a small BIO of our own instead of
// two memory BIOs: received bytes are taken straight from the read buffer, and what the engine
// produces is appended to the connection's tlsOutput, a buffer that exists only while output
// waits. The output of one loop turn goes to the sockets together once the turn's events have
// been handled (or earlier, when much has gathered): the replies to a burst of requests then
// leave in a burst, and their clients are woken once for it rather than once per reply. The
// connections with output waiting are listed, oldest first (HttpServer::gathered).

ClientConnection* bioConnection(BIO* bio) {
  return static_cast<ClientConnection*>(BIO_get_data(bio));
}

void listGathered(ClientConnection* conn) {
  GatheredOutput& gathered = conn->http->gathered;
  conn->previousGathered = gathered.last;
  conn->nextGathered = nullptr;
  if (gathered.last) {
    gathered.last->nextGathered = conn;
  } else {
    gathered.first = conn;
  }
  gathered.last = conn;
}

void unlistGathered(ClientConnection* conn) {
  GatheredOutput& gathered = conn->http->gathered;
  gathered.bytes -= conn->tlsOutput.size();
  if (conn->previousGathered) {
    conn->previousGathered->nextGathered = conn->nextGathered;
  } else if (gathered.first == conn) {
    gathered.first = conn->nextGathered;
  }
  if (conn->nextGathered) {
    conn->nextGathered->previousGathered = conn->previousGathered;
  } else if (gathered.last == conn) {
    gathered.last = conn->previousGathered;
  }
  conn->previousGathered = conn->nextGathered = nullptr;
}

int readWireInput(BIO* bio, char* out, int size) {
  ClientConnection* conn = bioConnection(bio);
  BIO_clear_retry_flags(bio);
  if (conn->tlsInputLength == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(conn->tlsInputLength, static_cast<size_t>(size));
  memcpy(out, conn->tlsInput, n);
  conn->tlsInput += n;
  conn->tlsInputLength -= n;
  return static_cast<int>(n);
}

// A connection is listed while its tlsOutput holds bytes. A closing one sends nothing more.
int writeWireOutput(BIO* bio, const char* data, int size) {
  ClientConnection* conn = bioConnection(bio);
  if (conn->state == ConnectionState::Closing) return size;
  if (conn->tlsOutput.empty()) listGathered(conn);
  conn->tlsOutput.append(data, static_cast<size_t>(size));
  conn->http->gathered.bytes += static_cast<size_t>(size);
  return size;
}

long controlWire(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  if (command == BIO_CTRL_PENDING) return static_cast<long>(bioConnection(bio)->tlsInputLength);
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createWire(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// One BIO serves both directions, as a socket BIO would.
BIO_METHOD* makeWireMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wire");
  if (!method) return nullptr;
  BIO_meth_set_read(method, readWireInput);
  BIO_meth_set_write(method, writeWireOutput);
  BIO_meth_set_ctrl(method, controlWire);
  BIO_meth_set_create(method, createWire);
  return method;
}

}  // namespace

// One socket write that could not complete at once: the bytes it still sends, taken over from
// the connection's output buffer without a copy. onWriteDone releases it.
struct OutgoingChunk {
  uv_write_t request{};
  std::string bytes;
  size_t offset = 0;              // bytes[offset..] is what this write sends
  OutgoingChunk* next = nullptr;  // the next write of the same connection
  size_t size() const { return bytes.size() - offset; }
};

ClientConnection::~ClientConnection() { releaseBodyBudget(this); }

namespace {

ClientConnection* connectionOf(const void* handle) {
  return static_cast<ClientConnection*>(static_cast<const uv_handle_t*>(handle)->data);
}

uv_stream_t* streamOf(ClientConnection* conn) {
  return reinterpret_cast<uv_stream_t*>(&conn->tcp);
}

bool isClosing(const ClientConnection* conn) { return conn->state == ConnectionState::Closing; }

// Everything the connection owes is in the engine.
bool isEnding(const ClientConnection* conn) {
  return conn->state == ConnectionState::Ending || conn->state == ConnectionState::Lingering;
}

// The socket is being read: from the accept on, except while paused, until the end of the
// client's stream or the close.
bool isReading(const ClientConnection* conn) {
  return !isClosing(conn) && !conn->inputEnded && !conn->paused;
}

void onTrimTimer(uv_timer_t* timer) {
  serverOf(timer).releasedSinceTrim = 0;
  malloc_trim(0);
}

}  // namespace

// The allocator keeps freed memory for reuse; after a burst of clients, of large bodies or of
// large replies has gone, it is given back to the system.
void noteMemoryReleased(HttpServer& http, size_t bytes) {
  http.releasedSinceTrim += bytes;
  if (http.releasedSinceTrim < kTrimAfterReleasedBytes || !http.trimTimerReady) return;
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&http.trimTimer))) {
    uv_timer_start(&http.trimTimer, onTrimTimer, kTrimDelayMs, 0);
  }
}

namespace {

// Close callback of both handles: the record goes with the last of them.
void freeConnection(uv_handle_t* handle) {
  ClientConnection* conn = connectionOf(handle);
  if (--conn->openHandles > 0) return;
  HttpServer& http = *conn->http;
  if (conn->previousOpen) conn->previousOpen->nextOpen = conn->nextOpen;
  if (conn->nextOpen) conn->nextOpen->previousOpen = conn->previousOpen;
  if (http.openConnections == conn) http.openConnections = conn->nextOpen;
  delete conn;  // frees the TLS engine, then the request and response
  noteMemoryReleased(http, kConnectionFootprintBytes);
  ShutdownDrain& drain = http.drain;
  if (drain.active && !http.openConnections && drain.done) {
    uv_timer_stop(&drain.deadline);
    uv_close(reinterpret_cast<uv_handle_t*>(&drain.deadline), nullptr);
    std::function<void()> done = std::move(drain.done);
    drain.done = nullptr;
    done();
  }
}

// Reply bytes waiting behind the one being written.
size_t waitingBytes(const ClientConnection* conn) {
  return conn->oldestChunk ? conn->unsentBytes - conn->oldestChunk->size() : 0;
}

void resumeReading(ClientConnection* conn);

void onWriteDone(uv_write_t* request, int status) {
  // A failed or cancelled write (the peer has gone, or the connection closed) is not an error
  // of its own: the next read reports the connection's state. A connection that is not being
  // read ends here instead. Writes complete in order.
  ClientConnection* conn = connectionOf(request->handle);
  auto* chunk = static_cast<OutgoingChunk*>(request->data);
  conn->oldestChunk = chunk->next;
  if (!conn->oldestChunk) conn->newestChunk = nullptr;
  conn->unsentBytes -= chunk->size();
  conn->http->totalUnsentBytes -= chunk->size();
  size_t capacity = chunk->bytes.capacity();
  delete chunk;
  noteMemoryReleased(*conn->http, capacity);
  if (isClosing(conn)) return;
  if (status < 0 && !isReading(conn)) {
    closeConnection(conn);
    return;
  }
  if (conn->paused && !conn->deferred && waitingBytes(conn) <= kResumeReadingWaitingBytes) {
    resumeReading(conn);
  }
}

// All connections together may not hold more than the limit of unsent replies: the one that
// holds the most is closed, which cancels its writes.
void boundUnsentReplies(HttpServer& http) {
  const size_t unsentReplyLimit = http.limits.unsentReplyLimit;
  while (http.totalUnsentBytes > unsentReplyLimit) {
    size_t live = 0;
    ClientConnection* largest = nullptr;
    for (ClientConnection* c = http.openConnections; c; c = c->nextOpen) {
      if (isClosing(c)) continue;
      live += c->unsentBytes;
      if (!largest || c->unsentBytes > largest->unsentBytes) largest = c;
    }
    if (live <= unsentReplyLimit || !largest) return;
    logMessage(LogLevel::WARN, "unsent replies exceed %zu bytes: closing %s, which holds %zu",
               unsentReplyLimit, largest->peerIp.c_str(), largest->unsentBytes);
    closeConnection(largest);
  }
}

// Hands the connection's output to its socket: written at once when nothing waits, and what
// the socket does not take is queued behind earlier writes, in the buffer it was made in.
void sendOutput(ClientConnection* conn) {
  unlistGathered(conn);
  std::string out;
  out.swap(conn->tlsOutput);
  size_t written = 0;
  if (!conn->oldestChunk) {
    uv_buf_t buffer = uv_buf_init(out.data(), static_cast<unsigned>(out.size()));
    int result = uv_try_write(streamOf(conn), &buffer, 1);
    if (result >= 0) {
      written = static_cast<size_t>(result);
    } else if (result != UV_EAGAIN) {
      return;  // the peer has gone; the next read ends the connection
    }
  }
  if (written == out.size()) {
    if (out.capacity() > kCountedOutputCapacity) noteMemoryReleased(*conn->http, out.capacity());
    return;
  }
  auto* chunk = new OutgoingChunk;
  chunk->bytes.swap(out);
  chunk->offset = written;
  chunk->request.data = chunk;
  uv_buf_t buffer = uv_buf_init(chunk->bytes.data() + chunk->offset,
                                static_cast<unsigned>(chunk->size()));
  if (uv_write(&chunk->request, streamOf(conn), &buffer, 1, onWriteDone) != 0) {
    delete chunk;  // never queued, so no callback will release it
    return;
  }
  if (conn->newestChunk) {
    conn->newestChunk->next = chunk;
  } else {
    conn->oldestChunk = chunk;
  }
  conn->newestChunk = chunk;
  conn->unsentBytes += chunk->size();
  conn->http->totalUnsentBytes += chunk->size();
  boundUnsentReplies(*conn->http);
}

void onFlusher(uv_check_t* check) { flushGatheredOutput(serverOf(check)); }

// What the engine produced for a connection that has closed meanwhile is not sent.
void dropOutput(ClientConnection* conn) {
  unlistGathered(conn);
  std::string().swap(conn->tlsOutput);
}

// Step 3 of the pump: the engine's output waits for the end of the loop turn, unless much
// has gathered: then all of it goes, so that the buffers in use stay few.
void queueTlsOutput(ClientConnection* conn) {
  if (conn->state == ConnectionState::Closing) {
    dropOutput(conn);
  } else if (conn->http->gathered.bytes >= kFlushGatheredBytes) {
    flushGatheredOutput(*conn->http);
  }
}

// The connection's output goes to its socket now.
void flushTlsOutput(ClientConnection* conn) {
  if (!conn->tlsOutput.empty()) sendOutput(conn);
}

void onConnectionTimer(uv_timer_t* timer);
void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void allocReadBuffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);

// Reading again after a pause or for the closing sequence (libuv takes a start while reading).
void startReading(ClientConnection* conn) {
  conn->paused = false;
  if (conn->inputEnded || isClosing(conn)) return;
  uv_read_start(streamOf(conn), allocReadBuffer, onRead);
}

void pauseReading(ClientConnection* conn) {
  if (isReading(conn)) uv_read_stop(streamOf(conn));
  conn->paused = true;
}

// The loop time at which the connection's timer ends it: the connection timeout after the
// latest request (or the accept), and while it lingers the earlier of the two linger times.
uint64_t timerDue(const ClientConnection* conn) {
  const HttpLimits& limits = conn->http->limits;
  uint64_t due = conn->lastRequestMs + limits.connectionTimeoutMs;
  if (conn->state == ConnectionState::Lingering) {
    due = std::min({due, conn->lastInputMs + limits.lingerQuietMs,
                    conn->lingerStartMs + limits.lingerTotalMs});
  }
  return due;
}

void startLingering(ClientConnection* conn) {
  conn->state = ConnectionState::Lingering;
  conn->lingerStartMs = conn->lastInputMs = uv_now(conn->idleTimer.loop);
  uint64_t due = timerDue(conn);
  uv_timer_start(&conn->idleTimer, onConnectionTimer,
                 due > conn->lingerStartMs ? due - conn->lingerStartMs : 0, 0);
}

// Completes after every write queued before it, or is cancelled by the close.
void onShutdownDone(uv_shutdown_t* request, int status) {
  ClientConnection* conn = connectionOf(request->handle);
  delete request;
  if (isClosing(conn)) return;
  if (status < 0 || conn->inputEnded) {
    closeConnection(conn);
    return;
  }
  startLingering(conn);
}

// Everything the connection owes is in the engine: close_notify goes after it, and once all
// has been written the sending side is shut. Until the end, what the client sends is read and
// dropped, so that the close never meets unread input, which would make the kernel reset the
// connection and drop replies not yet delivered. A client that has ended its stream can send
// nothing more, so its connection closes as soon as all has been written.
void endAfterReply(ClientConnection* conn) {
  if (conn->state != ConnectionState::Open) return;
  conn->state = ConnectionState::Ending;
  std::string().swap(conn->heldPlaintext);
  // An engine that has failed sends nothing more; its errors are no news of this connection.
  if (SSL_shutdown(conn->ssl.get()) < 0) ERR_clear_error();
  flushTlsOutput(conn);
  if (isClosing(conn)) return;
  startReading(conn);
  if (conn->oldestChunk) {
    auto* shutdown = new uv_shutdown_t;
    if (uv_shutdown(shutdown, streamOf(conn), onShutdownDone) != 0) {
      delete shutdown;
      closeConnection(conn);
    }
    return;
  }
  // The socket has taken everything.
  if (conn->inputEnded) {
    closeConnection(conn);
    return;
  }
  uv_os_fd_t fd = -1;
  uv_fileno(reinterpret_cast<uv_handle_t*>(&conn->tcp), &fd);
  ::shutdown(fd, SHUT_WR);
  startLingering(conn);
}

// A request whose body would pass the budget of all bodies being received is answered with
// 503 and the connection closes; its body so far is given back at once.
void refuseBody(ClientConnection* conn) {
  logMessage(LogLevel::WARN, "request bodies being received exceed %zu bytes: refusing %s",
             conn->http->limits.requestBodyBudget, conn->peerIp.c_str());
  releaseBodyBudget(conn);
  noteMemoryReleased(*conn->http, conn->request.body.capacity());
  std::vector<char>().swap(conn->request.body);
  conn->response = Response{};
  conn->response.conn = conn;
  conn->response.closesConnection = true;
  sendJson(conn->response, 503, {{"Message", "The server is busy. Send the request again later."}});
  endAfterReply(conn);
}

// Handles the parser's verdict on a piece of plaintext; false when parsing cannot go on now.
bool parsedOn(ClientConnection* conn, llhttp_errno_t result) {
  if (isClosing(conn)) return false;
  if (conn->parse.closeAnnounced) {
    // What came after that request is not answered.
    if (conn->deferred) {
      // Its reply comes later: the end follows it (releaseDeferredReply).
      pauseReading(conn);
      return false;
    }
    endAfterReply(conn);
    return false;
  }
  if (result == HPE_OK) return true;
  if (result == HPE_PAUSED) {
    // Replies pile up, or one waits for its handler: the client is not read again until
    // onWriteDone or releaseDeferredReply resumes.
    pauseReading(conn);
    return false;
  }
  if (conn->parse.bodyRefused) {
    refuseBody(conn);
    return false;
  }
  if (conn->parse.limitExceeded) {
    logMessage(LogLevel::WARN, "%s exceeds %zu bytes", conn->parse.limitExceeded, conn->parse.limitBytes);
  } else {
    logMessage(LogLevel::WARN, "llhttp: %s", llhttp_errno_name(result));
  }
  closeConnection(conn);
  return false;
}

// Step 2b of the pump: plaintext from the engine into the parser, one chunk at a time.
// A request completed by a chunk is answered inside llhttp_execute before the next chunk.
void decryptAndParse(ClientConnection* conn) {
  char buffer[kChunkBytes];
  while (conn->state == ConnectionState::Open && !conn->paused) {
    // With every received byte taken and no plaintext left, the engine has nothing to give.
    if (conn->tlsInputLength == 0 && SSL_has_pending(conn->ssl.get()) == 0) return;
    int n = SSL_read(conn->ssl.get(), buffer, sizeof(buffer));
    if (n <= 0) {
      // No more plaintext for now; close_notify and late errors end nothing. A failed read may
      // leave records in the thread's error queue, which would mislead the next SSL_get_error of
      // any engine on this thread (another client's handshake, the database driver's TLS).
      ERR_clear_error();
      return;
    }
    if (!parsedOn(conn, parseRequestBytes(conn, buffer, static_cast<size_t>(n)))) return;
  }
}

// Step 2a of the pump: advance the handshake with what has arrived. False when it failed.
bool advanceHandshake(ClientConnection* conn) {
  int result = SSL_do_handshake(conn->ssl.get());
  if (result == 1) {
    conn->state = ConnectionState::Open;
    noteMemoryReleased(*conn->http, kHandshakeScratchBytes);
    decryptAndParse(conn);  // application data that came with the client's last message
    return true;
  }
  int reason = SSL_get_error(conn->ssl.get(), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return true;
  logSslErrors("handshake");
  return false;
}

// One turn of the pump over received bytes: into the engine, through the handshake or the
// parser, and whatever the engine queued meanwhile (handshake messages, alerts, a key update,
// the refusal of a renegotiation) out to the socket. Bytes the engine did not take are kept.
void pump(ClientConnection* conn, const char* data, size_t length) {
  bool kept = !conn->unreadTls.empty();
  if (kept) {
    conn->unreadTls.append(data, length);
    data = conn->unreadTls.data();
    length = conn->unreadTls.size();
  }
  conn->tlsInput = data;
  conn->tlsInputLength = length;
  if (conn->state == ConnectionState::Handshake) {
    if (!advanceHandshake(conn)) {
      dropOutput(conn);  // an alert the engine made is not sent
      closeConnection(conn);
    }
  } else {
    decryptAndParse(conn);
  }
  bool served = conn->state == ConnectionState::Handshake || conn->state == ConnectionState::Open;
  size_t left = served ? conn->tlsInputLength : 0;
  if (left == 0) {
    std::string().swap(conn->unreadTls);
  } else if (kept) {
    conn->unreadTls.erase(0, conn->unreadTls.size() - left);
  } else {
    conn->unreadTls.assign(conn->tlsInput, left);
  }
  conn->tlsInput = nullptr;
  conn->tlsInputLength = 0;
  queueTlsOutput(conn);
  if (!isClosing(conn) && conn->unreadTls.size() > kMaxUnreadTlsBytes) {
    logMessage(LogLevel::WARN, "unread TLS input exceeds %zu bytes", kMaxUnreadTlsBytes);
    closeConnection(conn);
  }
}

// Every read of every connection lands in the server's one read buffer.
void allocReadBuffer(uv_handle_t* handle, size_t /*suggested*/, uv_buf_t* buf) {
  HttpServer& http = *connectionOf(handle)->http;
  *buf = uv_buf_init(http.readBuffer, sizeof(http.readBuffer));
}

// The client has ended its stream: it sends no more, but may still read. Every request it sent
// before has been answered (a paused connection is not read, so its end waits in the socket
// until all held requests are answered); once their replies are written the connection ends.
void endOfInput(ClientConnection* conn) {
  conn->inputEnded = true;  // libuv stops reading at the end of the stream
  if (conn->state == ConnectionState::Lingering || conn->state == ConnectionState::Handshake) {
    closeConnection(conn);
    return;
  }
  if (conn->state == ConnectionState::Ending) return;  // the shutdown's completion closes
  if (!conn->oldestChunk && conn->tlsOutput.empty()) {
    closeConnection(conn);  // nothing is owed
    return;
  }
  endAfterReply(conn);
}

void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  ClientConnection* conn = connectionOf(stream);
  if (isClosing(conn)) return;
  if (nread > 0) {
    if (isEnding(conn)) {
      conn->lastInputMs = uv_now(stream->loop);  // dropped
      return;
    }
    pump(conn, buf->base, static_cast<size_t>(nread));
    return;
  }
  if (nread == 0) return;
  if (nread == UV_EOF) {
    endOfInput(conn);
    return;
  }
  if (!isEnding(conn)) {
    logMessage(LogLevel::INFO, "client disconnected: %s", uv_strerror(static_cast<int>(nread)));
  }
  closeConnection(conn);
}

// The backlog has drained: first the plaintext held back, then the engine, then the socket.
void resumeReading(ClientConnection* conn) {
  conn->paused = false;
  std::string held;
  held.swap(conn->heldPlaintext);
  if (!parsedOn(conn, parseRequestBytes(conn, held.data(), held.size()))) return;
  startReading(conn);
  pump(conn, nullptr, 0);
}

// The one timer of a connection, armed at accept. A complete request or dropped input only
// notes its time, so that the timer is not re-armed each time; when it fires early it waits
// out the rest.
void onConnectionTimer(uv_timer_t* timer) {
  ClientConnection* conn = connectionOf(timer);
  if (conn->deferred) {
    // Not idle: its handler is still at work. The timeout counts from the reply.
    uv_timer_start(timer, onConnectionTimer, conn->http->limits.connectionTimeoutMs, 0);
    return;
  }
  uint64_t due = timerDue(conn);
  uint64_t now = uv_now(timer->loop);
  if (now < due) {
    uv_timer_start(timer, onConnectionTimer, due - now, 0);
    return;
  }
  // Silent after a request, and for a connection that was ending anyway.
  if (!conn->requestSeen && !isEnding(conn)) logMessage(LogLevel::INFO, "idle timeout");
  closeConnection(conn);
}

bool attachTlsEngine(ClientConnection* conn) {
  HttpServer& http = *conn->http;
  if (!http.wireMethod) http.wireMethod.reset(makeWireMethod());
  if (!http.wireMethod) return false;
  conn->ssl.reset(SSL_new(http.context.get()));
  if (!conn->ssl) return false;
  BIO* bio = BIO_new(http.wireMethod.get());
  if (!bio) return false;
  BIO_set_data(bio, conn);
  SSL_set_bio(conn->ssl.get(), bio, bio);  // the engine owns it from here on
  SSL_set_accept_state(conn->ssl.get());
  return true;
}

bool readPeerAddress(ClientConnection* conn, const sockaddr_storage& address) {
  char text[46] = {};
  int result =
      address.ss_family == AF_INET
          ? uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&address), text, sizeof(text))
          : uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&address), text, sizeof(text));
  if (result != 0) return false;
  conn->peerIp = text;
  return true;
}

}  // namespace

void acceptClient(HttpServer& http, int fd, const sockaddr_storage& peer) {
  uv_loop_t* loop = http.loop;
  if (!http.trimTimerReady) {
    uv_timer_init(loop, &http.trimTimer);
    http.trimTimer.data = &http;
    uv_unref(reinterpret_cast<uv_handle_t*>(&http.trimTimer));
    http.trimTimerReady = true;
  }
  GatheredOutput& gathered = http.gathered;
  if (!gathered.flusherReady) {
    uv_check_init(loop, &gathered.flusher);
    gathered.flusher.data = &http;
    uv_check_start(&gathered.flusher, onFlusher);
    uv_unref(reinterpret_cast<uv_handle_t*>(&gathered.flusher));
    gathered.flusherReady = true;
  }
  auto* conn = new ClientConnection;
  conn->http = &http;
  // Both handles are initialised up front so that every close path closes the same two.
  uv_tcp_init(loop, &conn->tcp);
  uv_timer_init(loop, &conn->idleTimer);
  conn->tcp.data = conn;
  conn->idleTimer.data = conn;
  conn->openHandles = 2;
  conn->nextOpen = http.openConnections;
  if (http.openConnections) http.openConnections->previousOpen = conn;
  http.openConnections = conn;

  int result = uv_tcp_open(&conn->tcp, fd);
  if (result != 0) {
    ::close(fd);
    logMessage(LogLevel::WARN, "connection dropped: %s", uv_strerror(result));
    closeConnection(conn);
    return;
  }
  uv_tcp_nodelay(&conn->tcp, 1);
  if (!attachTlsEngine(conn)) {
    logSslErrors("accept");
    logMessage(LogLevel::WARN, "connection dropped: no TLS engine");
    closeConnection(conn);
    return;
  }
  initRequestParser(conn);
  if (!readPeerAddress(conn, peer)) {
    logMessage(LogLevel::WARN, "connection dropped: no peer address");
    closeConnection(conn);
    return;
  }
  result = uv_read_start(streamOf(conn), allocReadBuffer, onRead);
  if (result != 0) {
    logMessage(LogLevel::WARN, "connection dropped: %s", uv_strerror(result));
    closeConnection(conn);
    return;
  }
  conn->lastRequestMs = uv_now(loop);
  uv_timer_start(&conn->idleTimer, onConnectionTimer, http.limits.connectionTimeoutMs, 0);
}

void tlsWriteReply(ClientConnection* conn, const std::string& head, const char* body,
                   size_t bodyLength) {
  if (!conn || !conn->ssl || isClosing(conn)) return;
  SSL* ssl = conn->ssl.get();
  // The head goes into the first record together with as much of the body as fits, so that a
  // small reply is one record and one socket write. The engine never refuses: its output BIO
  // takes everything.
  char first[kChunkBytes];
  if (head.size() < sizeof(first)) {
    size_t taken = std::min(bodyLength, sizeof(first) - head.size());
    memcpy(first, head.data(), head.size());
    if (taken) memcpy(first + head.size(), body, taken);
    SSL_write(ssl, first, static_cast<int>(head.size() + taken));
    body += taken;
    bodyLength -= taken;
  } else {
    SSL_write(ssl, head.data(), static_cast<int>(head.size()));
  }
  while (bodyLength > 0) {
    int piece = static_cast<int>(std::min(bodyLength, static_cast<size_t>(1) << 30));
    SSL_write(ssl, body, piece);
    body += piece;
    bodyLength -= static_cast<size_t>(piece);
  }
  queueTlsOutput(conn);
}

void flushGatheredOutput(HttpServer& http) {
  while (http.gathered.first) sendOutput(http.gathered.first);
}

bool replyBacklogFull(ClientConnection* conn) {
  return conn->deferred || waitingBytes(conn) > kPauseReadingWaitingBytes;
}

void noteRequestTime(ClientConnection* conn) {
  if (isClosing(conn) || conn->openHandles == 0) return;
  // The loop's time may be behind by what earlier handlers of this turn took.
  uv_update_time(conn->idleTimer.loop);
  conn->lastRequestMs = uv_now(conn->idleTimer.loop);
  conn->requestSeen = true;
}

namespace {

// The end of a connection at shutdown: what follows its last answered request is not parsed,
// and it ends as after a closing request (close_notify after its replies, the sending side shut
// once they are written, then the close when the client closes or the linger times pass).
void endForShutdown(ClientConnection* conn) {
  if (conn->state != ConnectionState::Handshake && conn->state != ConnectionState::Open) return;
  if (conn->state == ConnectionState::Handshake) {
    closeConnection(conn);
    return;
  }
  endAfterReply(conn);
}

void onDrainDeadline(uv_timer_t* timer) {
  HttpServer& http = serverOf(timer);
  size_t open = 0;
  for (ClientConnection* c = http.openConnections; c; c = c->nextOpen) {
    // A lingering one has written all it owed.
    if (!isClosing(c) && c->state != ConnectionState::Lingering) open++;
  }
  if (open) {
    logMessage(LogLevel::WARN, "shutdown: closing %zu connection(s) whose replies were not all written in %llu ms",
               open, static_cast<unsigned long long>(http.limits.shutdownWriteLimitMs));
  }
  for (ClientConnection* c = http.openConnections; c; c = c->nextOpen) closeConnection(c);
}

}  // namespace

std::shared_ptr<Response> holdForDeferredReply(ClientConnection* conn) {
  if (!conn || !conn->http || !conn->tcp.loop || isClosing(conn) || conn->deferred) return nullptr;
  auto response = std::make_shared<Response>(std::move(conn->response));
  conn->response = Response{};  // without a connection: what is sent through it goes nowhere
  conn->deferred = response;
  return response;
}

void releaseDeferredReply(ClientConnection* conn) {
  if (!conn || isClosing(conn) || !conn->deferred) return;
  conn->deferred.reset();
  releaseBodyBudget(conn);  // the body stayed counted while its handler held it
  noteRequestTime(conn);  // the connection was busy until now, not idle
  HttpServer& http = *conn->http;
  if (http.drain.active) {
    endForShutdown(conn);
  } else if (conn->paused && conn->parse.closeAnnounced) {
    endAfterReply(conn);  // the deferred request asked to close
  } else if (conn->paused && !replyBacklogFull(conn)) {
    resumeReading(conn);
  }
  // Released outside the loop's poll phase, the output would otherwise wait for its next event.
  flushGatheredOutput(http);
}

void drainConnections(HttpServer& http, std::function<void()> done) {
  ShutdownDrain& drain = http.drain;
  drain.active = true;
  drain.done = done;
  for (ClientConnection* c = http.openConnections; c; c = c->nextOpen) {
    if (!c->deferred) endForShutdown(c);
  }
  if (!http.openConnections) {
    drain.done = nullptr;
    done();
    return;
  }
  uv_timer_init(http.loop ? http.loop : http.openConnections->tcp.loop, &drain.deadline);
  drain.deadline.data = &http;
  uv_timer_start(&drain.deadline, onDrainDeadline, http.limits.shutdownWriteLimitMs, 0);
}

void closeConnection(ClientConnection* conn) {
  if (isClosing(conn)) return;
  // What was made before the end still goes. Sending may close it (the bound of unsent replies).
  flushTlsOutput(conn);
  if (isClosing(conn)) return;
  conn->state = ConnectionState::Closing;
  if (conn->deferred) {
    conn->deferred->conn = nullptr;  // its handler's late reply writes nothing
    conn->deferred.reset();
  }
  // Counted no more. The bytes go with the record, or, for a deferred batch, with its reply,
  // which drops them at the batch's next turn.
  releaseBodyBudget(conn);
  uv_timer_stop(&conn->idleTimer);
  uv_close(reinterpret_cast<uv_handle_t*>(&conn->idleTimer), freeConnection);
  // Writes still queued complete as cancelled before this close completes.
  uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), freeConnection);
}

}  // namespace pos
