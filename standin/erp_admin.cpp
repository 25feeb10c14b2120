// Creates and fills stand-in ERP databases from SQL files.
//
//   erp-admin create DATABASE USER PASSWORD [FILE.sql ...]   new database: schema, login, then the files
//   erp-admin apply DATABASE FILE.sql ...                    runs the files against an existing database
//   erp-admin hold DATABASE TABLE KEY SECONDS                holds a row as an ERP user's open
//                                                            write transaction would, for SECONDS
//                                                            or until interrupted
//   erp-admin driver                                         prints the path of the driver library
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: erp-admin create DATABASE USER PASSWORD [FILE.sql ...]\n"
               "       erp-admin apply DATABASE FILE.sql ...\n"
               "       erp-admin hold DATABASE TABLE KEY SECONDS\n"
               "       erp-admin driver\n");
  return 2;
}

bool applyFiles(const std::string& database, int argc, char** argv, int first) {
  std::string error;
  erp::SqliteHandle db = erp::openData(database, error);
  if (!db) {
    std::fprintf(stderr, "erp-admin: %s\n", error.c_str());
    return false;
  }
  for (int i = first; i < argc; ++i) {
    std::string sql;
    if (!erp::readFile(argv[i], sql)) {
      std::fprintf(stderr, "erp-admin: cannot read %s\n", argv[i]);
      return false;
    }
    if (!erp::execSql(db.get(), "BEGIN IMMEDIATE;" + sql + ";COMMIT;", error)) {
      std::fprintf(stderr, "erp-admin: %s: %s\n", argv[i], error.c_str());
      return false;
    }
  }
  return true;
}

volatile sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

// Prints "held" once the row is held; the hold ends after the given seconds, on SIGINT or
// SIGTERM, and (through its deadline) also when the process is killed.
int holdRow(const std::string& database, const std::string& table, const std::string& key, double seconds) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::string error;
  int64_t id = 0;
  if (!erp::addHold(database, table, key, seconds, id, error)) {
    std::fprintf(stderr, "erp-admin: %s\n", error.c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  const int64_t end = erp::wallClockMs() + static_cast<int64_t>(seconds * 1000);
  while (!interrupted && erp::wallClockMs() < end) usleep(10000);
  if (!erp::endHold(database, id, error)) {
    std::fprintf(stderr, "erp-admin: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "driver") {
    std::printf("%s\n", POS_ERP_DRIVER_PATH);
    return 0;
  }
  if (command == "create" && argc >= 5) {
    std::string database = argv[2], schema, error;
    if (!erp::readFile(POS_ERP_SCHEMA_SQL, schema)) {
      std::fprintf(stderr, "erp-admin: cannot read %s\n", POS_ERP_SCHEMA_SQL);
      return 1;
    }
    if (!erp::createDatabase(database, schema, error)) {
      std::fprintf(stderr, "erp-admin: %s\n", error.c_str());
      return 1;
    }
    erp::SqliteHandle db = erp::openData(database, error);
    if (!db || !erp::storeLogin(db.get(), argv[3], argv[4], error)) {
      std::fprintf(stderr, "erp-admin: %s\n", error.c_str());
      return 1;
    }
    db.reset();
    return applyFiles(database, argc, argv, 5) ? 0 : 1;
  }
  if (command == "hold" && argc == 6) return holdRow(argv[2], argv[3], argv[4], std::atof(argv[5]));
  if (command == "apply" && argc >= 4) return applyFiles(argv[2], argc, argv, 3) ? 0 : 1;
  return usage();
}
