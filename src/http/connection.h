// One accepted client: its socket, timer, TLS engine, parser and the request being served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llhttp.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "http/request.h"
#include "http/request_parser.h"

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Created at accept and reached from the data pointers of its TCP handle, its timer and its
// parser. It is freed by freeConnection once both handles have closed, never earlier, so every
// callback that still runs for a closing connection finds it intact.
struct ClientConnection {
  uv_tcp_t tcp{};
  uv_timer_t idleTimer{};
  std::unique_ptr<SSL, SslDeleter> ssl;  // owns both memory buffers
  BIO* readBio = nullptr;                // socket to engine
  BIO* writeBio = nullptr;               // engine to socket
  llhttp_t parser{};
  Request request;
  Response response;
  std::string currentHeaderField;
  bool handshakeDone = false;
  std::string peerIp;

  ParseProgress parse;   // element joining and size limits of the message being parsed
  int openHandles = 0;   // initialised handles whose close has not completed yet
  bool closing = false;  // closeConnection has run
  bool readingPaused = false;  // too many reply bytes wait for a client that does not read
  std::string heldPlaintext;   // decrypted bytes not parsed while reading is paused
};

// The connection timeout in ms: 300000. Only a test build may change it, before serving starts.
extern uint64_t connectionTimeoutMs;
void setConnectionTimeoutForTesting(uint64_t ms);

// Accepts one pending client of the listener and starts its handshake. A client whose TLS
// engine, peer address or reading cannot be set up is logged and closed at once.
void acceptClient(uv_stream_t* server, SSL_CTX* context);

// Encrypt and queue a reply. They do nothing for a connection without a TLS engine.
void tlsWrite(ClientConnection* conn, const std::string& data);
void tlsWriteHeadAndBody(ClientConnection* conn, const std::string& head,
                         const std::vector<uint8_t>& body);

// True while so many reply bytes wait to be sent that no further request should be taken.
bool replyBacklogFull(ClientConnection* conn);

// Re-arms the timer after a complete request; it then closes the connection silently.
void restartKeepAliveTimer(ClientConnection* conn);

// The one way a connection ends. Safe to call again while the connection is closing.
void closeConnection(ClientConnection* conn);
