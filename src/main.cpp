// Process entry.
#include "server.h"

// The server object lives in this frame for the whole run, and runServer's result becomes the exit
// status.
int main(int argc, char** argv) {
  pos::Server server;
  return pos::runServer(server, argc, argv);
}
