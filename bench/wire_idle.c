// Holds many idle TLS connections to a server, for bench/wire.sh (which compiles it).
//
//   wire_idle PORT COUNT ROUNDS
//
// Each round opens COUNT connections one after the other, makes one GET request on each and
// reads its reply, prints "open <n>", waits for a line on standard input, then closes them all
// (close_notify, then close) and prints "closed".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kRequest[] = "GET /v1/client?authCode=1 HTTP/1.1\r\nHost: bench\r\n\r\n";

// Reads one reply: the head, then Content-Length bytes of body.
static int readReply(SSL* ssl) {
  char buffer[8192];
  size_t have = 0;
  while (have < sizeof(buffer)) {
    int n = SSL_read(ssl, buffer + have, (int)(sizeof(buffer) - have));
    if (n <= 0) return -1;
    have += (size_t)n;
    char* end = memmem(buffer, have, "\r\n\r\n", 4);
    if (!end) continue;
    char saved = *end;
    *end = 0;  // the head as a string
    char* length = strcasestr(buffer, "content-length:");
    *end = saved;
    size_t body = length ? strtoul(length + 15, NULL, 10) : 0;
    if (have >= (size_t)(end + 4 - buffer) + body) return 0;
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int port = atoi(argv[1]), count = atoi(argv[2]), rounds = atoi(argv[3]);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL** ssl = calloc((size_t)count, sizeof(SSL*));
  int* fd = calloc((size_t)count, sizeof(int));
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char line[16];
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < count; ++i) {
      fd[i] = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(fd[i], (struct sockaddr*)&address, sizeof(address)) != 0) {
        perror("connect");
        return 1;
      }
      ssl[i] = SSL_new(context);
      SSL_set_fd(ssl[i], fd[i]);
      if (SSL_connect(ssl[i]) != 1 || SSL_write(ssl[i], kRequest, sizeof(kRequest) - 1) <= 0 ||
          readReply(ssl[i]) != 0) {
        fprintf(stderr, "connection %d failed\n", i);
        return 1;
      }
    }
    printf("open %d\n", count);
    fflush(stdout);
    if (!fgets(line, sizeof(line), stdin)) return 1;
    for (int i = 0; i < count; ++i) {
      SSL_shutdown(ssl[i]);
      SSL_free(ssl[i]);
      close(fd[i]);
    }
    sleep(2);  // lets the server finish its closes before it is measured
    printf("closed\n");
    fflush(stdout);
  }
  return 0;
}
