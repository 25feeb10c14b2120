/*
 * Opens the SQLite files that make up one database and does the shared work on them: row versions,
 * login, journal, holds and translations. A data connection is built in a fixed order (open,
 * attach the schemas, create the version triggers), while the control file gets a connection of
 * its own. One-off work prepares and finalizes its own statement; code that is handed a
 * StatementCache borrows compiled statements and gives them back through a StmtLease. A hold spans
 * both sides, since its deadline and row version are written to the data file and the control file
 * alike. The triggers are temporary, so writes over a connection without them take no row version.
 */
#include "store.h"

#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "text_rules.h"

namespace erp {

namespace {

// How long a connection keeps retrying on a lock held by another one before SQLite reports it as
// busy.
constexpr int kBusyTimeoutMs = 5000;

// The control area lives in WAL mode: its writers are many processes that never need atomic commits
// across files, and readers should not wait for them.
const char* const kControlSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = OFF;"
    "CREATE TABLE IF NOT EXISTS fault (id INTEGER PRIMARY KEY, match TEXT NOT NULL, stage TEXT NOT NULL,"
    " afterRows INTEGER NOT NULL, diagCount INTEGER NOT NULL, times INTEGER NOT NULL, skip INTEGER NOT NULL,"
    " sqlstate TEXT NOT NULL, message TEXT NOT NULL, hits INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS journal (id INTEGER PRIMARY KEY, connection INTEGER NOT NULL,"
    " kind TEXT NOT NULL, sql TEXT NOT NULL, ok INTEGER NOT NULL, outcome TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS journal_param (entry INTEGER NOT NULL, pos INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, value, cType INTEGER, sqlType INTEGER, columnSize INTEGER,"
    " bufferLength INTEGER, indicator INTEGER);"
    "CREATE TABLE IF NOT EXISTS translation (tsql TEXT PRIMARY KEY, sqlite TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counter (name TEXT PRIMARY KEY, n INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS hold (id INTEGER PRIMARY KEY, schemaName TEXT NOT NULL, tableName TEXT NOT NULL,"
    " rid INTEGER NOT NULL, untilMs INTEGER NOT NULL, rowversion INTEGER NOT NULL DEFAULT 0);";

// Anything stat can reach counts, a directory included; a path that cannot be examined counts as
// missing.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Doubles embedded quotes, so a"b becomes "a""b". Names cannot be bound as parameters, so schema,
// table and column names pass through here before they are joined into SQL.
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The same doubling for string literals: it's becomes 'it''s'. Needed where a value must stand in
// the text itself, as in a trigger body, which may not contain parameters.
std::string quoteLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Common start of data and control connections. The flags decide whether a missing file is
// created. On failure the result is null and error is set.
SqliteHandle openFile(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that one must be closed too,
  // so it gets its owner before rc is looked at.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    // raw is null only when SQLite could not allocate the connection; there is then nothing to ask
    // for a message, so the text comes from the code alone.
    error = "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Results now carry the detailed code, for example 2067 (unique constraint) instead of plain 19
  // (constraint). Code that compares with a primary code must mask with 0xff first.
  sqlite3_extended_result_codes(raw, 1);
  // Has to come before any statement that touches columns declared with the collation or calls the
  // standin_ functions, because both are known only to connections they were registered on.
  if (!registerTextRules(raw, error)) return nullptr;
  return db;
}

// ATTACH opens files with the flags of the main connection, so under createDatabase this step also
// creates the schema files. Must run outside a transaction, as the journal mode cannot change
// within one.
bool attachSchemas(sqlite3* db, const std::string& database, std::string& error) {
  for (const std::string& schema : schemaNames()) {
    std::string sql = "ATTACH DATABASE " + quoteLiteral(schemaFile(database, schema)) + " AS " +
                      quoteIdentifier(schema) + ";";
    if (!execSql(db, sql, error)) return false;
  }
  // Rollback-journal mode keeps commits atomic across the attached files. Without syncs a commit is
  // still atomic for a process that dies, which is all tests and the demo need. PERSIST keeps each
  // journal file and clears its header at commit instead of deleting and creating it again.
  // Reads go through a memory map: a large value spans thousands of overflow pages, each a read call
  // otherwise.
  std::string sql;
  std::vector<std::string> files = schemaNames();
  files.insert(files.begin(), "main");
  for (const std::string& schema : files)
    sql += "PRAGMA " + quoteIdentifier(schema) + ".synchronous = OFF; PRAGMA " + quoteIdentifier(schema) +
           ".journal_mode = PERSIST; PRAGMA " + quoteIdentifier(schema) + ".mmap_size = 1073741824;";
  return execSql(db, sql, error);
}

std::vector<std::string> columnsOf(sqlite3* db, const std::string& schema, const std::string& table) {
  std::vector<std::string> columns;
  sqlite3_stmt* st = nullptr;
  std::string sql = "PRAGMA " + quoteIdentifier(schema) + ".table_info(" + quoteIdentifier(table) + ")";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW)
      columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  return columns;
}

// Row versions work like SQL Server's rowversion: every insert and every update of a row takes the
// next value of one counter in the main file. The triggers are TEMP triggers, created for each
// connection, because only those may watch tables of attached files.
bool installRowVersionTriggers(sqlite3* db, std::string& error) {
  std::string sql;
  // Numbers the triggers across all schemas: they share the one temp schema, where two tables of
  // the same name would otherwise produce clashing trigger names.
  int n = 0;
  for (const std::string& schema : schemaNames()) {
    // The names are gathered and the listing is finalized before the tables are examined one by
    // one.
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    std::string list = "SELECT name FROM " + quoteIdentifier(schema) +
                       ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
    if (sqlite3_prepare_v2(db, list.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    for (const std::string& table : tables) {
      std::vector<std::string> columns = columnsOf(db, schema, table);
      std::string versionColumn, others;
      for (const std::string& c : columns) {
        // The version column is recognized by name alone, ignoring ASCII case. It is kept out of
        // others, on which the update trigger depends.
        if (sqlite3_stricmp(c.c_str(), "bRowversion") == 0 || sqlite3_stricmp(c.c_str(), "bLastChanged") == 0) {
          versionColumn = c;
        } else {
          others += (others.empty() ? "" : ", ") + quoteIdentifier(c);
        }
      }
      // A table without such a column gets no triggers, so writing to it does not move the
      // counter.
      if (versionColumn.empty()) continue;
      // Moves the counter first and then stamps the row with the new value: at 41, the next
      // written row gets 42. SQLite allows no schema prefix on the table an UPDATE inside a
      // trigger changes, hence the bare names. The row is found by rowid, so the table must have
      // one.
      std::string body = " BEGIN UPDATE standin_rowversion SET n = n + 1; UPDATE " + quoteIdentifier(table) +
                         " SET " + quoteIdentifier(versionColumn) +
                         " = (SELECT n FROM standin_rowversion) WHERE rowid = NEW.rowid; END;";
      ++n;
      sql += "CREATE TEMP TRIGGER rv_ins_" + std::to_string(n) + " AFTER INSERT ON " + quoteIdentifier(schema) +
             "." + quoteIdentifier(table) + body;
      // Listing the other columns keeps the stamping UPDATE from firing this trigger. Without the
      // list, the stamp made by the insert trigger would fire it as well, and one insert at 41
      // would end at 43 instead of 42. An update fires it when it names a listed column, even if
      // the value stays the same.
      if (!others.empty())
        sql += "CREATE TEMP TRIGGER rv_upd_" + std::to_string(n) + " AFTER UPDATE OF " + others + " ON " +
               quoteIdentifier(schema) + "." + quoteIdentifier(table) + body;
    }
  }
  return execSql(db, sql, error);
}

}  // namespace

// Builds two temporary triggers per DATETIME column and creates them in one go. Needs a connection
// with the schemas attached and the text rules registered, and is called separately, as openData
// does not do it. A second call on the same connection fails because the trigger names exist
// already.
bool installDatetimeChecks(sqlite3* db, std::string& error) {
  std::string sql;
  int n = 0;
  for (const std::string& schema : schemaNames()) {
    sqlite3_stmt* raw = nullptr;
    // Joins each table of the schema with its own column list. The declared type must be DATETIME
    // as a whole, in any case, so a column declared DATETIME2 is not covered.
    std::string list = "SELECT m.name, c.name FROM " + quoteIdentifier(schema) +
                       ".sqlite_master m, pragma_table_info(m.name, " + quoteLiteral(schema) +
                       ") c WHERE m.type = 'table' AND upper(c.type) = 'DATETIME'";
    std::vector<std::pair<std::string, std::string>> columns;
    if (sqlite3_prepare_v2(db, list.c_str(), -1, &raw, nullptr) == SQLITE_OK) {
      StmtHandle st(raw);
      while (sqlite3_step(raw) == SQLITE_ROW)
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)));
    }
    // Reported as the stand-in's own fault (HY000), not as the constraint error SQLite makes of it.
    for (const auto& [table, column] : columns) {
      // The message follows the "standin:<sqlstate>:<native>:<message>" form that
      // decodeFunctionError takes apart. ABORT undoes the current statement but leaves the
      // transaction open. NULL passes, since standin_is_datetime answers 1 for it.
      std::string check = " BEGIN SELECT RAISE(ABORT, " +
                          quoteLiteral("standin:HY000:0:stand-in: " + schema + "." + table + "." + column +
                                       " is datetime; convert the value with standin_datetime()") +
                          ") WHERE NOT standin_is_datetime(NEW." + quoteIdentifier(column) + "); END;";
      std::string target = quoteIdentifier(schema) + "." + quoteIdentifier(table);
      ++n;
      sql += "CREATE TEMP TRIGGER dt_ins_" + std::to_string(n) + " BEFORE INSERT ON " + target + check;
      // Runs only for updates that name this column, so changing other columns of an old row does
      // not check the value already stored.
      sql += "CREATE TEMP TRIGGER dt_upd_" + std::to_string(n) + " BEFORE UPDATE OF " + quoteIdentifier(column) +
             " ON " + target + check;
    }
  }
  return execSql(db, sql, error);
}

// Built on first use and kept until the program ends, so the reference stays valid. Each name
// serves as file suffix and as attached schema name; adding one makes openData demand a further
// file for existing databases.
const std::vector<std::string>& schemaNames() {
  static const std::vector<std::string> names = {"dbo", "Verkauf", "Kunde", "Auslieferung", "Pos"};
  return names;
}

// "demo.db" and "dbo" give "demo.db.dbo", beside the main file.
std::string schemaFile(const std::string& database, const std::string& schema) { return database + "." + schema; }

std::string controlFile(const std::string& database) { return database + ".control"; }

// Stops at the first failing statement. Earlier ones keep their effect unless the text or the
// caller opened a transaction. Empty text succeeds, which the trigger builders rely on when they
// find nothing to watch. error is left alone on success.
bool execSql(sqlite3* db, const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : sqlite3_errmsg(db);
    // The message is allocated by SQLite and must go back to it; passing null is allowed.
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Binary mode keeps line ends as they are in the file. text is changed only on success, and an
// empty file is a success with empty text.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

SqliteHandle openData(const std::string& database, std::string& error) {
  if (!fileExists(database)) {
    error = "database file " + database + " does not exist";
    return nullptr;
  }
  // Checked before anything is opened, so the error names the missing schema file.
  for (const std::string& schema : schemaNames()) {
    if (!fileExists(schemaFile(database, schema))) {
      error = "schema file " + schemaFile(database, schema) + " does not exist";
      return nullptr;
    }
  }
  // Without the create flag, neither this open nor the later ATTACH can make an empty file in
  // place of a missing one.
  SqliteHandle db = openFile(database, SQLITE_OPEN_READWRITE, error);
  if (!db) return nullptr;
  if (!attachSchemas(db.get(), database, error)) return nullptr;
  // Reads the table lists of the attached files, so it must follow attachSchemas.
  if (!installRowVersionTriggers(db.get(), error)) return nullptr;
  // Databases made before the table was added to the schema get it here.
  if (!execSql(db.get(), "CREATE TABLE IF NOT EXISTS main.standin_active_rowversion (n INTEGER PRIMARY KEY, untilMs INTEGER);",
               error))
    return nullptr;
  return db;
}

// The tables are created only where absent, so this can run at every open, by several processes.
SqliteHandle openControl(const std::string& database, std::string& error) {
  SqliteHandle db = openFile(controlFile(database), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return nullptr;
  if (!execSql(db.get(), kControlSchema, error)) return nullptr;
  return db;
}

bool createDatabase(const std::string& database, const std::string& schemaSql, std::string& error) {
  SqliteHandle db = openFile(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return false;
  if (!attachSchemas(db.get(), database, error)) return false;
  // One transaction spans the main and the schema files, so the schema text must not begin or
  // commit one itself. If it fails, the transaction is still open and closing the connection on
  // return rolls it back. The version triggers are not installed here, so rows inserted by the
  // schema text are not stamped.
  if (!execSql(db.get(), "BEGIN;" + schemaSql + ";COMMIT;", error)) return false;
  db.reset();
  // Only the file and its tables are wanted; the connection itself closes at the end of this
  // statement.
  return openControl(database, error) != nullptr;
}

// Parenthesized so that it can stand inside a larger expression. 2440587.5 is the Julian day of
// the Unix epoch, which puts the current time on the same millisecond scale as wallClockMs. With
// the counter at 41 and nothing active the answer is 42; with 38 and 40 active it is 38. Entries
// past their deadline are passed over, not deleted.
const char* const kMinActiveRowversionSql =
    "(SELECT COALESCE(MIN(n), (SELECT n + 1 FROM main.standin_rowversion)) FROM main.standin_active_rowversion"
    " WHERE untilMs IS NULL OR untilMs > CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))";

// Enters v as active, runs the writes, then makes sure the counter has reached v. A savepoint
// works inside a caller's transaction as well as without one, where its release commits. db needs
// the version triggers, or the writes take no versions.
int64_t reserveRowversion(sqlite3* db, const std::string& writes, std::string& error, int64_t untilMs) {
  if (!execSql(db, "SAVEPOINT standin_reserve;", error)) return 0;
  int64_t version = 0;
  sqlite3_stmt* st = nullptr;
  // Reads the counter plus one without moving it, so the first write's trigger arrives at the same
  // number. At 41 this enters 42; one stamped row brings the counter to 42, two bring it to 43,
  // and the later update with n < 42 changes neither. An untilMs of 0 or less is stored as NULL,
  // meaning no deadline.
  if (sqlite3_prepare_v2(db, "INSERT INTO main.standin_active_rowversion (n, untilMs) SELECT n + 1, ?1"
                         " FROM main.standin_rowversion RETURNING n", -1, &st, nullptr) == SQLITE_OK &&
      (untilMs > 0 ? sqlite3_bind_int64(st, 1, untilMs) : sqlite3_bind_null(st, 1)) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int64(st, 0);
  else
    error = sqlite3_errmsg(db);
  // Must end before the savepoint is released: SQLite refuses the release while a writing
  // statement is still in progress.
  sqlite3_finalize(st);
  // The writes take v onwards; without any, the counter moves past v itself.
  bool ok = version != 0 && execSql(db, writes, error) &&
            execSql(db, "UPDATE main.standin_rowversion SET n = " + std::to_string(version) +
                            " WHERE n < " + std::to_string(version) + ";",
                    error);
  std::string ignored;
  // Rolling back to a savepoint leaves it in place, so the release below is needed on both paths.
  // The separate string keeps the first error from being overwritten.
  if (!ok) execSql(db, "ROLLBACK TO standin_reserve;", ignored);
  execSql(db, "RELEASE standin_reserve;", ignored);
  return ok ? version : 0;
}

// Deleting a version that is no longer active is also a success, so releasing twice does no harm.
bool releaseRowversion(sqlite3* db, int64_t version, std::string& error) {
  return execSql(db, "DELETE FROM main.standin_active_rowversion WHERE n = " + std::to_string(version) + ";",
                 error);
}

// False stands both for no matching row and for a statement that cannot be prepared, for instance
// because the table is absent.
bool checkLogin(sqlite3* db, const std::string& user, const std::string& password) {
  sqlite3_stmt* st = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM main.standin_login WHERE uid = ?1 AND pwd = ?2", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, password.data(), static_cast<int>(password.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return ok;
}

bool storeLogin(sqlite3* db, const std::string& user, const std::string& password, std::string& error) {
  sqlite3_stmt* st = nullptr;
  // Clears the table first, so the new login replaces the old one instead of joining it.
  if (!execSql(db, "DELETE FROM main.standin_login;", error)) return false;
  if (sqlite3_prepare_v2(db, "INSERT INTO main.standin_login (uid, pwd) VALUES (?1, ?2)", -1, &st, nullptr) !=
      SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_text(st, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, password.data(), static_cast<int>(password.size()), SQLITE_TRANSIENT);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  if (!ok) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return ok;
}

// Compiles a whole text before any of it runs. A statement can therefore not refer to a table that
// an earlier statement of the same text creates.
const std::vector<StmtHandle>* StatementCache::get(const std::string& sql, std::string& error) {
  auto found = texts.find(sql);
  // Map elements do not move when others are added, so the pointer stays valid until clear() or
  // the end of the cache.
  if (found != texts.end()) return &found->second;
  // Filled locally and stored only when complete. When a later statement fails to compile, leaving
  // the function finalizes the ones before it.
  std::vector<StmtHandle> statements;
  const char* text = sql.c_str();
  while (text && *text) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long and used often.
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &raw, &tail) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return nullptr;
    }
    // Blanks or a comment compile to null without an error: "COMMIT; " yields one statement, and
    // the remaining blank adds none.
    if (raw) statements.emplace_back(raw);
    text = tail;
  }
  return &texts.emplace(sql, std::move(statements)).first->second;
}

// Drops the error text; callers take null as a reason to skip the work. The cache keeps ownership,
// so the result must not be finalized, only reset, which StmtLease does.
sqlite3_stmt* StatementCache::one(const std::string& sql) {
  std::string error;
  const std::vector<StmtHandle>* statements = get(sql, error);
  return statements && statements->size() == 1 ? statements->front().get() : nullptr;
}

bool execCached(StatementCache& cache, const std::string& sql, std::string& error) {
  const std::vector<StmtHandle>* statements = cache.get(sql, error);
  if (!statements) return false;
  for (const StmtHandle& st : *statements) {
    // Resets the statement at the end of each round and on the error return, so it is ready for
    // its next use and holds no lock while the following one runs.
    StmtLease lease{st.get()};
    int rc;
    // Result rows are stepped over and dropped; only reaching the end counts.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(cache.db);
      return false;
    }
  }
  return true;
}

// Writes the entry and its parameters in one transaction on the control connection. Failures are
// not passed on as errors.
int64_t writeJournal(StatementCache& control, int64_t connection, const std::string& kind, const std::string& sql,
                     const std::vector<JournalValue>& params, bool ok, const std::string& outcome) {
  if (!control.db) return 0;
  std::string error;
  // IMMEDIATE takes the write lock here, so waiting for another process happens before the first
  // insert. If the lock cannot be had, nothing is written and the result is 0.
  if (!execCached(control, "BEGIN IMMEDIATE", error)) return 0;
  if (sqlite3_stmt* st =
          control.one("INSERT INTO journal (connection, kind, sql, ok, outcome) VALUES (?1, ?2, ?3, ?4, ?5)")) {
    // Ends with this block, before the commit. Binding without a copy is possible because the
    // strings outlive the lease, which clears the bindings.
    StmtLease lease{st};
    sqlite3_bind_int64(st, 1, connection);
    sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, sql.data(), static_cast<int>(sql.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, ok ? 1 : 0);
    sqlite3_bind_text(st, 5, outcome.data(), static_cast<int>(outcome.size()), SQLITE_STATIC);
    sqlite3_step(st);
  }
  // Has to be read before the parameter rows go in, since each of those inserts replaces the last
  // rowid.
  int64_t entry = sqlite3_last_insert_rowid(control.db);
  sqlite3_stmt* st = control.one(
      "INSERT INTO journal_param (entry, pos, kind, value, cType, sqlType, columnSize, bufferLength, indicator) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // One compiled statement serves all parameters, and the lease inside the loop resets it between
  // rows.
  for (size_t i = 0; st && i < params.size(); ++i) {
    const JournalValue& v = params[i];
    StmtLease lease{st};
    sqlite3_bind_int64(st, 1, entry);
    // Positions count from 1: params[0] is stored as pos 1.
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(i + 1));
    sqlite3_bind_int(st, 3, v.kind);
    // Text and blob both lie in v.s and differ only in how they are bound. Kind 0 and unknown
    // kinds are stored as NULL.
    switch (v.kind) {
      case 1: sqlite3_bind_int64(st, 4, v.i); break;
      case 2: sqlite3_bind_double(st, 4, v.r); break;
      case 3: sqlite3_bind_text(st, 4, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC); break;
      case 4: sqlite3_bind_blob(st, 4, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC); break;
      default: sqlite3_bind_null(st, 4); break;
    }
    // Parameters left unbound are inserted as NULL. Since the lease clears the bindings after each
    // row, nothing carries over from the value before.
    if (v.bound) {
      sqlite3_bind_int(st, 5, v.cType);
      sqlite3_bind_int(st, 6, v.sqlType);
      sqlite3_bind_int64(st, 7, v.columnSize);
      sqlite3_bind_int64(st, 8, v.bufferLength);
      // A missing indicator stays NULL in the journal, which keeps it apart from an indicator of
      // 0.
      if (v.indicator) sqlite3_bind_int64(st, 9, *v.indicator);
    }
    sqlite3_step(st);
  }
  execCached(control, "COMMIT", error);
  return entry;
}

void updateJournal(StatementCache& control, int64_t entry, bool ok, const std::string& outcome) {
  // 0 is what writeJournal returns when it wrote nothing, so its result can be passed on
  // unchecked.
  if (!control.db || entry == 0) return;
  sqlite3_stmt* st = control.one("UPDATE journal SET ok = ?2, outcome = ?3 WHERE id = ?1");
  if (!st) return;
  StmtLease lease{st};
  sqlite3_bind_int64(st, 1, entry);
  sqlite3_bind_int(st, 2, ok ? 1 : 0);
  sqlite3_bind_text(st, 3, outcome.data(), static_cast<int>(outcome.size()), SQLITE_STATIC);
  sqlite3_step(st);
}

// Wall clock rather than a monotonic one, because deadlines are stored in files, shared between
// processes and compared with SQLite's own 'now'. 12 s and 345678901 ns give 12345.
int64_t wallClockMs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<HeldRow> heldRows(StatementCache& control) {
  std::vector<HeldRow> rows;
  if (!control.db) return rows;
  // A hold ends exactly at untilMs, the same strict comparison as in kMinActiveRowversionSql.
  // Expired rows stay in the table and are only filtered out.
  sqlite3_stmt* st = control.one("SELECT schemaName, tableName, rid FROM hold WHERE untilMs > ?1");
  if (!st) return rows;
  StmtLease lease{st};
  sqlite3_bind_int64(st, 1, wallClockMs());
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int64(st, 2)});
  return rows;
}

// Checks the table name, finds the key column and the row, reserves a row version, and records the
// hold last, because its row stores that version. id is set only on success.
bool addHold(const std::string& database, const std::string& table, const std::string& key, double seconds,
             int64_t& id, std::string& error) {
  // Splits at the first dot: "dbo.tArtikel" gives dbo and tArtikel. Without a dot both parts are
  // empty and the name is refused below.
  size_t dot = table.find('.');
  std::string schema = dot == std::string::npos ? "" : table.substr(0, dot);
  std::string name = dot == std::string::npos ? "" : table.substr(dot + 1);
  bool known = false;
  // Compared exactly, so "DBO" is not accepted for "dbo".
  for (const std::string& s : schemaNames()) known = known || s == schema;
  if (!known || name.empty()) {
    error = "not a table of an ERP schema: " + table;
    return false;
  }
  SqliteHandle data = openData(database, error);
  if (!data) return false;
  std::string column;
  {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(data.get(), "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk = 1", -1, &raw, nullptr);
    StmtHandle st(raw);
    if (raw) {
      sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(raw, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(raw) == SQLITE_ROW) column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      if (sqlite3_step(raw) == SQLITE_ROW) column.clear();  // a composite key names no single row
    }
  }
  // A table that does not exist ends here too, since its column list is empty.
  if (column.empty()) {
    error = table + " has no single-column primary key";
    return false;
  }
  int64_t rid = 0;
  {
    // The key is bound as text. For a column with numeric affinity SQLite converts it for the
    // comparison, so "42" finds the row with 42.
    std::string sql = "SELECT rowid FROM " + quoteIdentifier(schema) + "." + quoteIdentifier(name) + " WHERE " +
                      quoteIdentifier(column) + " = ?1";
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(data.get(), sql.c_str(), -1, &raw, nullptr);
    StmtHandle st(raw);
    // The comma operator binds first and then yields the result of the step; a statement that
    // failed to prepare is caught before either call.
    if (!raw || (sqlite3_bind_text(raw, 1, key.c_str(), -1, SQLITE_TRANSIENT), sqlite3_step(raw)) != SQLITE_ROW) {
      error = table + " has no row " + column + " = " + key;
      return false;
    }
    rid = sqlite3_column_int64(raw, 0);
  }
  // The holding transaction has written the row, so it holds a row version that is still active:
  // MIN_ACTIVE_ROWVERSION() stays at it until the hold ends, or its deadline passes.
  const int64_t untilMs = wallClockMs() + static_cast<int64_t>(seconds * 1000);
  // With no writes the counter only moves past the version: from 41 to 42, with 42 active. The
  // same deadline goes into the hold row, so both lapse together if endHold is not called.
  const int64_t version = reserveRowversion(data.get(), "", error, untilMs);
  if (version == 0) return false;
  SqliteHandle control = openControl(database, error);
  if (!control) return false;
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(control.get(),
                     "INSERT INTO hold (schemaName, tableName, rid, untilMs, rowversion) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &raw, nullptr);
  StmtHandle st(raw);
  if (!raw) {
    error = sqlite3_errmsg(control.get());
    return false;
  }
  sqlite3_bind_text(raw, 1, schema.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(raw, 3, rid);
  sqlite3_bind_int64(raw, 4, untilMs);
  sqlite3_bind_int64(raw, 5, version);
  if (sqlite3_step(raw) != SQLITE_DONE) {
    error = sqlite3_errmsg(control.get());
    return false;
  }
  id = sqlite3_last_insert_rowid(control.get());
  return true;
}

bool endHold(const std::string& database, int64_t id, std::string& error) {
  SqliteHandle control = openControl(database, error);
  if (!control) return false;
  int64_t version = 0;
  {
    // Takes the row out and learns its version in one statement. The block matters: finalizing the
    // statement at its end completes the delete before the data files are opened.
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(control.get(), "DELETE FROM hold WHERE id = ?1 RETURNING rowversion", -1, &raw, nullptr);
    StmtHandle st(raw);
    if (!raw) {
      error = sqlite3_errmsg(control.get());
      return false;
    }
    sqlite3_bind_int64(raw, 1, id);
    if (sqlite3_step(raw) == SQLITE_ROW) version = sqlite3_column_int64(raw, 0);
  }
  // No such hold, or one without a version: there is nothing to release, and that counts as
  // success.
  if (version == 0) return true;
  SqliteHandle data = openData(database, error);
  return data && releaseRowversion(data.get(), version, error);
}

int64_t nextConnectionNumber(StatementCache& control) {
  if (!control.db) return 0;
  // The first call inserts 1, later ones add one and return the new value. As a single statement
  // it cannot give two processes the same number.
  sqlite3_stmt* st = control.one(
      "INSERT INTO counter (name, n) VALUES ('connection', 1) ON CONFLICT (name) DO UPDATE SET n = n + 1 RETURNING n");
  if (!st) return 0;
  StmtLease lease{st};
  // The value is read before the lease resets the statement; 0 means that no number could be
  // drawn.
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
}

std::optional<std::string> findTranslation(StatementCache& control, const std::string& tsql) {
  if (!control.db) return std::nullopt;
  // Looks for the exact text, so a difference in case or blanks means no translation.
  sqlite3_stmt* st = control.one("SELECT sqlite FROM translation WHERE tsql = ?1");
  if (!st) return std::nullopt;
  StmtLease lease{st};
  sqlite3_bind_text(st, 1, tsql.data(), static_cast<int>(tsql.size()), SQLITE_STATIC);
  // Copied into a string at once, because SQLite's pointer is no longer valid after the lease
  // resets the statement.
  if (sqlite3_step(st) == SQLITE_ROW) return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  return std::nullopt;
}

}  // namespace erp
