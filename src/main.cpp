// Process entry.
#include "server.h"

int main(int argc, char** argv) {
  Server server;
  return runServer(server, argc, argv);
}
