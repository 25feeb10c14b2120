#include "http/tls_server.h"

#include <openssl/err.h>

#include "http/connection.h"
#include "service/log.h"

uv_loop_t* serverLoop = nullptr;
SSL_CTX* serverContext = nullptr;
uv_tcp_t listener;

namespace {

const int kListenBacklog = 128;

void onConnection(uv_stream_t* server, int status) {
  if (status < 0) {
    logMessage(ERROR, "accept: %s", uv_strerror(status));
    return;
  }
  acceptClient(server, serverContext);
}

// The server context: TLS 1.2 at least, the library's defaults otherwise.
bool createServerContext(const char* certFile, const char* keyFile) {
  serverContext = SSL_CTX_new(TLS_server_method());
  if (!serverContext) {
    logSslErrors("SSL_CTX_new");
    return false;
  }
  SSL_CTX_set_min_proto_version(serverContext, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(serverContext, certFile) != 1) {
    logSslErrors("cert");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(serverContext, keyFile, SSL_FILETYPE_PEM) != 1) {
    logSslErrors("key");
    return false;
  }
  if (SSL_CTX_check_private_key(serverContext) != 1) {
    logSslErrors("check_key");
    return false;
  }
  return true;
}

}  // namespace

void logSslErrors(const char* label) {
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    logMessage(WARN, "[%s] SSL: %s", label, text);
  }
}

int startServer(uv_loop_t* loop, const char* bindAddress, int port, const char* certFile,
                const char* keyFile) {
  serverLoop = loop;
  if (!createServerContext(certFile, keyFile)) return -1;

  uv_tcp_init(loop, &listener);
  // Text that is not a dotted IPv4 address, or a port beyond 16 bits, is refused rather than
  // silently turned into another address or port.
  if (port < 0 || port > 65535) {
    logMessage(ERROR, "bind: invalid port %d", port);
    return UV_EINVAL;
  }
  sockaddr_in address{};
  int result = uv_ip4_addr(bindAddress, port, &address);
  if (result != 0) {
    logMessage(ERROR, "bind: invalid address %s", bindAddress);
    return result;
  }
  result = uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0);
  if (result != 0) {
    logMessage(ERROR, "bind: %s", uv_strerror(result));
    return result;
  }
  result = uv_listen(reinterpret_cast<uv_stream_t*>(&listener), kListenBacklog, onConnection);
  if (result != 0) {
    logMessage(ERROR, "listen: %s", uv_strerror(result));
    return result;
  }
  logMessage(OK, "HTTPS server listening on %s:%d", bindAddress, port);
  return 0;
}
