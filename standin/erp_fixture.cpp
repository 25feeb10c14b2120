#include "erp_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store.h"

namespace erp {

namespace {

// Turns the error string of openData into an exception, so the callers below never hold a null
// handle.
SqliteHandle openDataOrThrow(const std::string& database) {
  std::string error;
  SqliteHandle db = openData(database, error);
  if (!db) throw std::runtime_error("stand-in ERP: " + error);
  return db;
}

SqliteHandle openControlOrThrow(const std::string& database) {
  std::string error;
  SqliteHandle db = openControl(database, error);
  if (!db) throw std::runtime_error("stand-in ERP: " + error);
  return db;
}

void execOrThrow(sqlite3* db, const std::string& sql) {
  std::string error;
  if (!execSql(db, sql, error)) throw std::runtime_error("stand-in ERP: " + error + " in: " + sql);
}

// Owns a prepared statement and finalizes it on every way out, exceptions included. Copying is
// disabled because two owners would finalize it twice. Declare it after the database handle, so it
// is destroyed before the connection closes.
struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("stand-in ERP: ") + sqlite3_errmsg(db) + " in: " + sql);
  }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step.
  // Parameter positions count from 1.
  void text(int i, const std::string& s) { sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void integer(int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
};

// Quotes a value for an ODBC connection string only when it needs it: when it contains a semicolon
// or closing brace, or starts with an opening brace. Closing braces inside are doubled, so a;b}
// becomes {a;b}}} and abc stays abc.
std::string quoteValue(const std::string& v) {
  if (v.find_first_of(";}") == std::string::npos && (v.empty() || v[0] != '{')) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

std::string driverPath() { return POS_ERP_DRIVER_PATH; }
std::string schemaPath() { return POS_ERP_SCHEMA_SQL; }

TestErp createTestErp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pos-erp-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy with a terminating
  // zero. An unset or empty TMPDIR falls back to /tmp.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("stand-in ERP: cannot create " + pattern);
  TestErp erp;
  erp.dir = buf.data();
  const char* keep = std::getenv("POS_KEEP_TEST_DIRS");
  // The directory is kept only when the variable is set to something other than an empty string or
  // 0.
  if (!(keep && *keep && std::string(keep) != "0")) {
    std::string dir = erp.dir;
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a
    // cleanup hook. Copies of the TestErp share it, and the directory goes when the last copy
    // does. The error_code form of remove_all reports errors without throwing from the deleter.
    erp.cleanup = std::shared_ptr<void>(nullptr, [dir](void*) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  erp.database = erp.dir + "/quorvane.db";
  erp.user = "pos";
  erp.password = "Erp-Test-1";
  erp.odbcSysIni = erp.dir;

  std::string schema, error;
  if (!readFile(schemaPath(), schema)) throw std::runtime_error("stand-in ERP: cannot read " + schemaPath());
  if (!createDatabase(erp.database, schema, error)) throw std::runtime_error("stand-in ERP: " + error);
  // Needs the schema, so it has to follow createDatabase.
  erp.setLogin(erp.user, erp.password);

  std::ofstream ini(erp.dir + "/odbcinst.ini");
  // The section name must equal the DRIVER value in connectionString, since the driver manager
  // finds the library by that name. With pooling off, a disconnect really reaches the driver.
  ini << "[ODBC]\nPooling=No\n\n[ODBC Driver 18 for SQL Server]\nDescription=pos-bridge stand-in ERP\nDriver="
      << driverPath() << "\nUsageCount=1\n";
  if (!ini) throw std::runtime_error("stand-in ERP: cannot write odbcinst.ini");
  return erp;
}

std::vector<std::pair<std::string, std::string>> TestErp::env() const {
  return {{"ODBCSYSINI", odbcSysIni},   {"MSSQL_SERVER", "localhost"}, {"MSSQL_PORT", "1433"},
          {"MSSQL_DATABASE", database}, {"MSSQL_USER", user},          {"MSSQL_PASSWORD", password}};
}

// Overwrites existing variables for the whole process. ODBCSYSINI tells the driver manager where
// odbcinst.ini is, so call this before the first ODBC environment is created.
void TestErp::applyEnv() const {
  for (const auto& [key, value] : env()) setenv(key.c_str(), value.c_str(), 1);
}

std::string TestErp::connectionString() const {
  return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=localhost,1433;DATABASE=" + quoteValue(database) +
         ";UID=" + quoteValue(user) + ";PWD=" + quoteValue(password) + ";Encrypt=yes;TrustServerCertificate=no;";
}

// Runs the script as a whole or not at all, so the script must not contain its own BEGIN or
// COMMIT. The rollback's error is dropped to keep the one that explains the failure.
void TestErp::exec(const std::string& sqlite) const {
  SqliteHandle db = openDataOrThrow(database);
  execOrThrow(db.get(), "BEGIN IMMEDIATE;");
  std::string error;
  if (!execSql(db.get(), sqlite, error)) {
    std::string ignored;
    execSql(db.get(), "ROLLBACK;", ignored);
    throw std::runtime_error("stand-in ERP: " + error + " in: " + sqlite);
  }
  execOrThrow(db.get(), "COMMIT;");
}

// Returns every value as text and NULL as an empty optional. Only the first statement in the
// string is prepared, so pass a single query.
Rows TestErp::rows(const std::string& sqlite) const {
  SqliteHandle db = openDataOrThrow(database);
  Statement st(db.get(), sqlite);
  Rows out;
  int columns = sqlite3_column_count(st.st);
  for (;;) {
    int rc = sqlite3_step(st.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("stand-in ERP: ") + sqlite3_errmsg(db.get()));
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(st.st, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
      } else {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st.st, i));
        // The size is asked for after the text, because fetching the text may convert the value
        // and change its length. Using it also keeps zero bytes inside the value.
        row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st.st, i))));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// No rows and a NULL in the first column both give nullopt; use rows to tell them apart.
std::optional<std::string> TestErp::scalar(const std::string& sqlite) const {
  Rows r = rows(sqlite);
  if (r.empty() || r[0].empty()) return std::nullopt;
  return r[0][0];
}

int64_t TestErp::reserveRowversion(const std::string& writes) const {
  SqliteHandle db = openDataOrThrow(database);
  std::string error;
  int64_t version = erp::reserveRowversion(db.get(), writes, error);
  if (version == 0) throw std::runtime_error("stand-in ERP: " + error + " in: " + writes);
  return version;
}

void TestErp::releaseRowversion(int64_t version) const {
  SqliteHandle db = openDataOrThrow(database);
  std::string error;
  if (!erp::releaseRowversion(db.get(), version, error)) throw std::runtime_error("stand-in ERP: " + error);
}

// Sees only what publishDriverTime has written so far. A counter without a row leaves its field as
// DriverTime initialises it.
TestErp::DriverTime TestErp::driverTime() const {
  SqliteHandle control = openControlOrThrow(database);
  Statement st(control.get(), "SELECT name, n FROM counter WHERE name IN ('driver_ns', 'driver_calls')");
  DriverTime time;
  while (sqlite3_step(st.st) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 0));
    (name == "driver_ns" ? time.ns : time.calls) = sqlite3_column_int64(st.st, 1);
  }
  return time;
}

void TestErp::injectFault(const Fault& f) const {
  SqliteHandle control = openControlOrThrow(database);
  Statement st(control.get(),
               "INSERT INTO fault (match, stage, afterRows, diagCount, times, skip, sqlstate, message) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.text(1, f.match);
  st.text(2, f.stage);
  st.integer(3, f.afterRows);
  st.integer(4, f.diagCount);
  st.integer(5, f.times);
  st.integer(6, f.skip);
  st.text(7, f.sqlstate);
  st.text(8, f.message);
  if (sqlite3_step(st.st) != SQLITE_DONE) throw std::runtime_error("stand-in ERP: cannot store the fault");
}

void TestErp::clearFaults() const {
  SqliteHandle control = openControlOrThrow(database);
  execOrThrow(control.get(), "DELETE FROM fault;");
}

RowHold& RowHold::operator=(RowHold&& other) noexcept {
  if (this != &other) {
    end();
    database = std::move(other.database);
    id = other.id;
    other.id = 0;
  }
  return *this;
}

void RowHold::end() {
  if (id == 0) return;
  std::string error;
  endHold(database, id, error);
  id = 0;
}

RowHold TestErp::hold(const std::string& table, const std::string& key, double seconds) const {
  std::string error;
  int64_t id = 0;
  if (!addHold(database, table, key, seconds, id, error)) throw std::runtime_error("stand-in ERP: " + error);
  return RowHold(database, id);
}

void TestErp::setProcedureRowsets(bool on) const {
  SqliteHandle control = openControlOrThrow(database);
  execOrThrow(control.get(), on ? "INSERT INTO fault (match, stage, afterRows, diagCount, times, skip, sqlstate, "
                                  "message) VALUES ('EXEC ', 'rowsets', 0, 0, -1, 0, '', '')"
                                : "DELETE FROM fault WHERE stage = 'rowsets'");
}

std::vector<int64_t> TestErp::faultHits() const {
  SqliteHandle control = openControlOrThrow(database);
  Statement st(control.get(), "SELECT hits FROM fault ORDER BY id");
  std::vector<int64_t> hits;
  while (sqlite3_step(st.st) == SQLITE_ROW) hits.push_back(sqlite3_column_int64(st.st, 0));
  return hits;
}

std::vector<JournalEntry> TestErp::journal(bool withEvents) const {
  SqliteHandle control = openControlOrThrow(database);
  std::vector<JournalEntry> entries;
  std::vector<int64_t> ids;
  {
    // Without events only execute and prepare entries are returned. The surrounding block
    // finalizes this query before the parameters are read, and ids keeps the key of the entry at
    // the same index.
    Statement st(control.get(),
                 withEvents ? "SELECT id, sql, ok, outcome, kind, connection FROM journal ORDER BY id"
                            : "SELECT id, sql, ok, outcome, kind, connection FROM journal "
                              "WHERE kind IN ('execute', 'prepare') ORDER BY id");
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      JournalEntry e;
      ids.push_back(sqlite3_column_int64(st.st, 0));
      e.sql = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.st, 1)),
                          static_cast<size_t>(sqlite3_column_bytes(st.st, 1)));
      e.ok = sqlite3_column_int(st.st, 2) != 0;
      e.outcome = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 3));
      e.kind = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 4));
      e.connection = sqlite3_column_int64(st.st, 5);
      entries.push_back(std::move(e));
    }
  }
  Statement param(control.get(),
                  "SELECT kind, value, cType, sqlType, columnSize, bufferLength, indicator FROM journal_param "
                  "WHERE entry = ?1 ORDER BY pos");
  for (size_t i = 0; i < entries.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the next id is bound.
    sqlite3_reset(param.st);
    param.integer(1, ids[i]);
    while (sqlite3_step(param.st) == SQLITE_ROW) {
      Value v;
      // The number is the Value kind that the driver stored for the parameter. Kinds without a
      // case leave a default Value, which is still added so that params and bindings keep matching
      // positions.
      switch (sqlite3_column_int(param.st, 0)) {
        case Value::Int: v = Value::integer(sqlite3_column_int64(param.st, 1)); break;
        case Value::Real: v = Value::real(sqlite3_column_double(param.st, 1)); break;
        case Value::Text:
        case Value::Blob: {
          const char* p = static_cast<const char*>(sqlite3_column_blob(param.st, 1));
          // SQLite returns a null pointer for a blob of length zero, which must still become an
          // empty string.
          std::string bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(param.st, 1)));
          v = sqlite3_column_int(param.st, 0) == Value::Text ? Value::text(bytes) : Value::blob(bytes);
          break;
        }
        default: break;
      }
      entries[i].params.push_back(std::move(v));
      Binding b;
      b.cType = sqlite3_column_int(param.st, 2);
      b.sqlType = sqlite3_column_int(param.st, 3);
      b.columnSize = sqlite3_column_int64(param.st, 4);
      b.bufferLength = sqlite3_column_int64(param.st, 5);
      if (sqlite3_column_type(param.st, 6) != SQLITE_NULL) b.indicator = sqlite3_column_int64(param.st, 6);
      entries[i].bindings.push_back(b);
    }
  }
  return entries;
}

void TestErp::clearJournal() const {
  SqliteHandle control = openControlOrThrow(database);
  // Parameter rows point to their journal row through entry, so both tables are emptied together.
  execOrThrow(control.get(), "DELETE FROM journal_param; DELETE FROM journal;");
}

void TestErp::addTranslation(const std::string& tsql, const std::string& sqlite) const {
  SqliteHandle control = openControlOrThrow(database);
  Statement st(control.get(), "INSERT OR REPLACE INTO translation (tsql, sqlite) VALUES (?1, ?2)");
  st.text(1, tsql);
  st.text(2, sqlite);
  if (sqlite3_step(st.st) != SQLITE_DONE) throw std::runtime_error("stand-in ERP: cannot store the translation");
}

void TestErp::setLogin(const std::string& newUser, const std::string& newPassword) {
  SqliteHandle db = openDataOrThrow(database);
  std::string error;
  // The fields change only after the login is stored, so env and connectionString keep matching
  // the database if this throws. createTestErp passes the fields themselves, which makes the
  // assignments below harmless self-assignments.
  if (!storeLogin(db.get(), newUser, newPassword, error)) throw std::runtime_error("stand-in ERP: " + error);
  user = newUser;
  password = newPassword;
}

}  // namespace erp
