// The server with a settable reconnect interval, for tests of a database that comes back: the
// shipped binary always waits 30 s between two connect attempts of a slot. main.cpp is compiled
// here a second time under another name.

#include <chrono>
#include <cstdlib>

#include "db/pool.h"

int posBridgeMain(int argc, char** argv);

int main(int argc, char** argv) {
  if (const char* seconds = std::getenv("POS_TEST_RECONNECT_SECONDS")) {
    DbPool::instance().reconnectInterval = std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  }
  return posBridgeMain(argc, argv);
}
