// HTTP/1.1 request parsing: llhttp callbacks that fill the connection's Request.
#pragma once

#include <cstddef>
#include <string>

#include <llhttp.h>

namespace pos {

struct ClientConnection;

// Answers a complete request (HttpServer::requestCallback).
using RequestCallback = void (*)(ClientConnection*);

// "/api/v1..." becomes "/v1..."; every other path is returned unchanged.
std::string stripApiPrefix(const std::string& path);

// Bounds on one request, checked while it is parsed, before its bytes are stored.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;  // method, target, header names and values
constexpr size_t kMaxRequestBodyBytes = 32 * 1024 * 1024;  // the body after chunked framing

// Per-message parser bookkeeping kept in the connection.
struct ParseProgress {
  size_t headBytes = 0;
  bool inHeaderField = false;  // a header name is being delivered in pieces
  bool inHeaderValue = false;  // a header value is being delivered in pieces
  const char* limitExceeded = nullptr;  // which limit stopped the parser, if any
  size_t limitBytes = 0;                // and its size
  bool closeAnnounced = false;          // the completed request was the client's last
  size_t bodyBytes = 0;      // what the body being received counts against the budget
  bool bodyRefused = false;  // the budget stopped the parser
};

// The connection's body no longer counts against its server's budget of bodies
// (HttpLimits::requestBodyBudget); its bytes may stay until the request is reset.
void releaseBodyBudget(ClientConnection* conn);

// A request's body and reply of at least this much count as memory given back once it is
// answered (noteMemoryReleased); smaller ones are reused by the next requests anyway.
inline constexpr size_t kCountedReleaseBytes = 1024 * 1024;

// Sets up the connection's parser in request mode with the shared callback table. The
// connection's server must be set: its budget bounds the bodies, its callback answers.
void initRequestParser(ClientConnection* conn);

// Feeds decrypted bytes to the connection's parser; complete requests are handled inside.
// HPE_PAUSED: replies pile up for this client; the bytes not parsed yet are kept in
// heldPlaintext and the caller stops reading until the backlog has drained. Anything else but
// HPE_OK means the stream cannot go on and the connection must end. After a request that
// announced the end of the connection ("Connection: close", HTTP/1.0 without keep-alive) any
// further byte other than CR or LF is HPE_CLOSED_CONNECTION.
llhttp_errno_t parseRequestBytes(ClientConnection* conn, const char* data, size_t length);

}  // namespace pos
