// One accepted client: its socket, timer, TLS engine, parser and the request being served.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <llhttp.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "http/request.h"
#include "http/request_parser.h"

namespace pos {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct OutgoingChunk;
struct HttpServer;

// Where a connection is in its life. The closing sequence: once everything the connection
// owes is in the engine (the reply to a request that asked to close, a refusal, or the last
// reply after the client's end of stream), close_notify follows and it is Ending; once all is
// written the sending side is shut and it is Lingering: what the client still sends is read
// and dropped until it closes or the linger times pass.
enum class ConnectionState {
  Handshake,  // the TLS handshake is under way
  Open,       // requests are read and answered
  Ending,     // close_notify is in the engine; the socket has not taken everything yet
  Lingering,  // the sending side has been shut
  Closing,    // closeConnection has run: the handles are closing
};

// Created at accept and reached from the data pointers of its TCP handle, its timer, its
// parser and its TLS engine's BIO. It is freed by freeConnection once both handles have
// closed, never earlier, so every callback that still runs for a closing connection finds it
// intact.
struct ClientConnection {
  ~ClientConnection();  // gives back what its body counts against the budget of bodies

  // The server that accepted it. A connection that is parsed needs one; one built only to
  // record a handler's reply may go without.
  HttpServer* http = nullptr;
  uv_tcp_t tcp{};
  uv_timer_t idleTimer{};
  std::unique_ptr<SSL, SslDeleter> ssl;  // owns its BIO to the wire (see connection.cpp)
  llhttp_t parser{};
  Request request;
  Response response;
  std::string currentHeaderField;
  std::string peerIp;
  ConnectionState state = ConnectionState::Handshake;
  // Not read while Open: reply bytes pile up for a client that does not read, or a reply waits
  // for its handler. A flag beside the state, as a paused connection is Open in every other
  // respect: its replies are written, and its timer and its end work as for any.
  bool paused = false;
  // The client's end of stream has been read: it sends no more. Apart from the state, as the
  // client may end its side before, while or after the server ends its own.
  bool inputEnded = false;
  // A request has completed: the timer then closes silently. What has happened, not a state.
  bool requestSeen = false;

  ParseProgress parse;   // element joining and size limits of the message being parsed
  int openHandles = 0;   // initialised handles whose close has not completed yet
  uint64_t lastRequestMs = 0;  // loop time of the latest complete request, or of the accept
  uint64_t lingerStartMs = 0;
  uint64_t lastInputMs = 0;  // loop time of the latest bytes dropped while lingering
  std::string heldPlaintext;   // decrypted bytes not parsed while reading is paused
  std::string unreadTls;       // received bytes the engine has not taken yet
  // The TLS engine's wire (see connection.cpp): received bytes it is being given, and what it
  // has produced that waits for the end of the loop turn. Empty, and without a buffer, while
  // the connection is idle.
  const char* tlsInput = nullptr;
  size_t tlsInputLength = 0;
  std::string tlsOutput;
  ClientConnection* previousGathered = nullptr;  // connections with tlsOutput, oldest first
  ClientConnection* nextGathered = nullptr;
  // The reply a handler sends later (holdForDeferredReply): no further request is parsed until
  // it is released. Closing the connection clears its conn, so a late send writes nothing.
  std::shared_ptr<Response> deferred;

  // Socket writes not completed yet, oldest first; the oldest is the one being written.
  OutgoingChunk* oldestChunk = nullptr;
  OutgoingChunk* newestChunk = nullptr;
  size_t unsentBytes = 0;
  ClientConnection* previousOpen = nullptr;  // every connection not freed yet
  ClientConnection* nextOpen = nullptr;
};

// Takes an accepted, non-blocking socket and its peer's address into http's connections, on
// its loop and with its TLS context, and starts the handshake. A client whose TLS engine, peer
// address or reading cannot be set up is logged and closed.
void acceptClient(HttpServer& http, int fd, const sockaddr_storage& peer);

// Encrypt and send a reply: the head and then body bytes (none for bodyLength 0). As much as
// fits goes into one TLS record, and the connection's output of the loop turn into one socket
// write. Nothing happens for a connection without a TLS engine.
void tlsWriteReply(ClientConnection* conn, const std::string& head, const char* body,
                   size_t bodyLength);

// Replies and other TLS output are gathered during a loop turn and sent when its events have
// been handled; this sends what has gathered now, before work that may block.
void flushGatheredOutput(HttpServer& http);

// True while no further request should be taken: a reply waits for its handler, or so many
// reply bytes wait to be sent.
bool replyBacklogFull(ClientConnection* conn);

// For a handler that answers after its request callback has returned: the connection's
// response moves out to the returned object, and the requests after this one wait, unparsed
// and unread, until releaseDeferredReply. Nothing (null) when the connection is not served by
// a loop or is closing; the handler then answers at once.
std::shared_ptr<Response> holdForDeferredReply(ClientConnection* conn);

// The deferred reply has been written: the connection goes on with the requests after it, or
// ends when that request asked to close or the server is shutting down.
void releaseDeferredReply(ClientConnection* conn);

// Shutdown: no further request is read from any connection. Each ends once its deferred reply
// has been released and everything queued for it has been written (and the client has closed
// its side, when it sent more); those still open once the shutdown write limit has passed since
// the call are closed. done runs once the last connection has been freed, at once when there is
// none.
void drainConnections(HttpServer& http, std::function<void()> done);

// Notes the time of a complete request: the connection ends silently once it has been idle for
// the connection timeout after it (the timer is not re-armed per request).
void noteRequestTime(ClientConnection* conn);

// Memory that a request held (its body, its reply) has been freed: once enough has been, the
// allocator is asked, a moment later, to give its free pages back to the system.
void noteMemoryReleased(HttpServer& http, size_t bytes);

// The one way a connection ends. Safe to call again while the connection is closing.
void closeConnection(ClientConnection* conn);

}  // namespace pos
