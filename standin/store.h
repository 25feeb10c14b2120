// Files of a stand-in ERP database and the control area beside it.
//
// A database is a main SQLite file (login, row-version counter, procedure call log) with one sibling
// file per ERP schema, attached under the schema's name so that SQLite text can say dbo.tArtikel or
// Verkauf.tAuftrag. The control file (faults, journal, runtime translations) is opened on a connection
// of its own, so that its writes never belong to a data transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace erp {

// The ERP schemas, in attach order.
const std::vector<std::string>& schemaNames();

std::string schemaFile(const std::string& database, const std::string& schema);
std::string controlFile(const std::string& database);

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The statements of one SQLite connection, each text compiled once: the driver runs its journal,
// fault look-up and translations for every statement it receives. Schema changes are no concern:
// SQLite compiles a statement again when the schema it was made for has changed.
struct StatementCache {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::vector<StmtHandle>> texts;

  // The compiled statements of a text (several when it holds several, none for white space), each
  // reset and without bindings. Null with the error when the text does not compile (nothing is
  // kept then).
  const std::vector<StmtHandle>* get(const std::string& sql, std::string& error);
  // The one statement of a single-statement text, or null.
  sqlite3_stmt* one(const std::string& sql);
  void clear() { texts.clear(); }
};

// Resets a statement of a cache when its use ends, so it holds no lock and no bindings.
struct StmtLease {
  sqlite3_stmt* st;
  ~StmtLease() {
    if (st) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

// Runs every statement of a text to its end through the cache; false with error on failure.
bool execCached(StatementCache& cache, const std::string& sql, std::string& error);

// Opens an existing database with its schemas attached and the row-version triggers installed.
// Returns null and sets error when a file is missing or cannot be opened.
SqliteHandle openData(const std::string& database, std::string& error);
// Refuses, on this connection, writes of anything but the canonical datetime text
// ("yyyy-mm-dd hh:mm:ss.fff", see text_rules.h) into the columns the schema declares DATETIME, so a
// statement that binds text for them must convert it as SQL Server would.
bool installDatetimeChecks(sqlite3* db, std::string& error);
// Opens (creating when needed) the control file with its tables.
SqliteHandle openControl(const std::string& database, std::string& error);
// Creates all files of a new database and applies the schema text; false with error on failure.
bool createDatabase(const std::string& database, const std::string& schemaSql, std::string& error);

// Runs SQL text (several statements allowed); false with error on failure.
bool execSql(sqlite3* db, const std::string& sql, std::string& error);
// Reads a text file whole; false when it cannot be read.
bool readFile(const std::string& path, std::string& text);

// MIN_ACTIVE_ROWVERSION() as SQL Server answers it, as an SQLite expression: the lowest row version
// taken by a transaction that is still open, else @@DBTS + 1 (the counter's last value + 1). SQLite
// keeps one writer at a time, so a transaction of another client that stays open is emulated: a row
// of main.standin_active_rowversion holds its first row version until it "ends".
extern const char* const kMinActiveRowversionSql;
// Runs writes (SQLite text, may be empty) on db as an open transaction of another client that has
// taken the next row version v: its first write takes v (without writes the counter just moves past
// v), and v stays active until releaseRowversion(v). The writes themselves are committed, as a
// READ UNCOMMITTED reader would see them. A reservation with untilMs (wall clock) counts only until
// then, as a transaction whose session was killed. Returns v, or 0 with error (nothing written then).
int64_t reserveRowversion(sqlite3* db, const std::string& writes, std::string& error, int64_t untilMs = 0);
// Ends the open transaction that reserved version: its changes count as committed from now on.
bool releaseRowversion(sqlite3* db, int64_t version, std::string& error);

// Login check against the login stored in the main file.
bool checkLogin(sqlite3* db, const std::string& user, const std::string& password);
bool storeLogin(sqlite3* db, const std::string& user, const std::string& password, std::string& error);

// One bound value as the journal keeps it: kind 0 NULL, 1 integer, 2 real, 3 text, 4 blob; and
// how it was bound (bound false for values that were not read from a binding).
struct JournalValue {
  int kind = 0;
  int64_t i = 0;
  double r = 0;
  std::string s;
  bool bound = false;
  int cType = 0, sqlType = 0;
  int64_t columnSize = 0, bufferLength = 0;
  std::optional<int64_t> indicator;  // the indicator's value at execution; none without one
};
// Returns the entry's id (0 when nothing was written), for updateJournal.
int64_t writeJournal(StatementCache& control, int64_t connection, const std::string& kind, const std::string& sql,
                     const std::vector<JournalValue>& params, bool ok, const std::string& outcome);
// Replaces the outcome of an entry: a batch whose later statements ran, failed or were cancelled
// after the entry was written.
void updateJournal(StatementCache& control, int64_t entry, bool ok, const std::string& outcome);
// A new connection number for the journal.
int64_t nextConnectionNumber(StatementCache& control);

// Rows held by the open write transaction of another session (erp-admin hold, TestErp::hold).
// SQLite keeps one writer at a time, so the other session's transaction is emulated: a hold row in
// the control area names the row and when the transaction ends at the latest, and the row version
// the transaction took stays active (MIN_ACTIVE_ROWVERSION()) until then.
struct HeldRow {
  std::string schema, table;  // "dbo", "tLaufendeNummern"
  int64_t rowid = 0;
};
// The holds that have not ended.
std::vector<HeldRow> heldRows(StatementCache& control);
// Holds the row of table ("schema.table") whose single-column primary key is key, for at most
// seconds; id names the hold for endHold.
bool addHold(const std::string& database, const std::string& table, const std::string& key, double seconds,
             int64_t& id, std::string& error);
bool endHold(const std::string& database, int64_t id, std::string& error);
int64_t wallClockMs();

// The SQLite text a test registered for a T-SQL text at runtime.
std::optional<std::string> findTranslation(StatementCache& control, const std::string& tsql);

}  // namespace erp
