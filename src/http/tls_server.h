// The TLS server context and the listening socket.
#pragma once

#include <uv.h>

namespace pos {

struct HttpServer;

// Loads the certificate chain and key into http's context and listens on bindAddress:port
// (IPv4, backlog 128) on loop, accepting into http's connections. 0 when listening; -1 when the
// TLS context cannot be set up; a negative libuv error code when the address is not dotted IPv4
// text or bind or listen fails. Each failure is logged.
int startServer(HttpServer& http, uv_loop_t* loop, const char* bindAddress, int port,
                const char* certFile, const char* keyFile);

// Routes OpenSSL's allocations through a small cache of freed blocks the size of a TLS record
// buffer, which the engine takes and gives back for every request (its buffers are released
// while a connection is idle). Call before anything else uses OpenSSL; false when too late.
bool cacheTlsRecordBuffers();

// Drains the thread's OpenSSL error queue, oldest first, into WARN "[label] SSL: ..." lines.
void logSslErrors(const char* label);

}  // namespace pos
