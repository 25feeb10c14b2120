// Statement registry of the stand-in ERP driver.
//
// Every T-SQL text the server may send is registered here with its exact text. A handler answers it by
// running SQLite statements against the ERP files (schemas attached as dbo, Verkauf, Kunde,
// Auslieferung and Pos) and adding the result sets SQL Server would return. Statement files
// statements_<area>.cpp register their texts from static initializers.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace erp {

// A bound parameter or a result value (Blob bytes in s).
struct Value {
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  double r = 0;
  std::string s;

  static Value null() { return {}; }
  static Value integer(int64_t v) { return {Int, v, 0, {}}; }
  static Value real(double v) { return {Real, 0, v, {}}; }
  static Value text(std::string v) { return {Text, 0, 0, std::move(v)}; }
  static Value blob(std::string bytes) { return {Blob, 0, 0, std::move(bytes)}; }
  bool isNull() const { return kind == Null; }
};

// One result of a statement. Without columns it is a non-row result (the count of an INSERT, UPDATE or
// DELETE in a batch), whose rows touched are in affected.
struct ResultSet {
  std::vector<std::string> columns;
  // ODBC SQL type per column (SQL_BIGINT, SQL_DOUBLE, SQL_VARCHAR, ...); 0 or missing: decided from
  // the values before the first fetch.
  std::vector<int> types;
  std::vector<std::vector<Value>> rows;
  int64_t affected = 0;
};

// Thrown by Exec::fail and by failing SQLite statements; the driver turns it into a diagnostic record.
struct Failure {
  std::string sqlstate;
  int native = 0;
  std::string message;
};

struct Exec;
using Handler = std::function<void(Exec&)>;

// One execution of a registered statement, or of one later step of its batch.
struct Exec {
  sqlite3* db;                       // schemas attached: dbo, Verkauf, Kunde, Auslieferung, Pos
  const std::string& sql;            // the T-SQL text as received
  const std::vector<Value>& params;  // bound parameters in marker order
  std::vector<ResultSet> results;    // filled by addResult/addCount, served in order
  int64_t changes = 0;               // rows touched by run(), the count when no result is added
  StatementCache* statements = nullptr;  // the connection's compiled statements
  std::string* spareBytes = nullptr;      // room for a large value, taken by handlers that read one
  // The rest of the batch, set by then(): it runs only when the client moves past the results
  // added so far, as SQL Server streams a batch; closing the cursor before that cancels it.
  std::vector<Handler> later;
  bool procedureRowsets = false;  // TestErp::setProcedureRowsets

  // One SQLite statement; ?1..?N take args[0..N-1]. Failures throw Failure.
  ResultSet query(const std::string& sqlite, const std::vector<Value>& args);
  // One SQLite statement without rows; returns the rows it touched.
  int64_t run(const std::string& sqlite, const std::vector<Value>& args);
  // First column of the first row, or NULL when there is no row.
  Value scalar(const std::string& sqlite, const std::vector<Value>& args);

  void addResult(ResultSet result);
  void addCount(int64_t affected);
  // The statements after the results added so far (see later).
  void then(Handler step);
  // A procedure that may return a rowset of its own before it ends: with procedureRowsets set,
  // own is added and rest runs as the batch's next step; otherwise rest runs now.
  void procedure(ResultSet own, Handler rest);
  [[noreturn]] void fail(const std::string& sqlstate, const std::string& message, int native = 50000);

  // Records a procedure call in main.standin_call (cProcedure, cArgs as a JSON object of the named
  // arguments) and returns its kCall, the key under which the rows of a table-type argument are kept
  // (dbo.TYPE_spkundeInsert, Verkauf.TYPE_spAuftragEckdatenBerechnen). The row belongs to the data
  // transaction, as the procedure's own writes would.
  int64_t recordCall(const std::string& procedure, const std::vector<std::pair<std::string, Value>>& args);
};

// The handler answers the exact T-SQL text. Registering a text twice aborts at load.
void registerStatement(const std::string& tsql, Handler handler);
// The SQLite text answers the T-SQL text; ?1..?N there are the T-SQL markers by position. Several
// statements separated by ";" give one result each (rows for those with columns, counts otherwise).
void registerTranslation(const std::string& tsql, const std::string& sqlite);

// Runs SQLite text as a translation does, adding its results to exec. The statements after one
// that returned rows run as the batch's next step.
void runTranslation(Exec& exec, const std::string& sqlite);

// The handler of a registered text, or null.
const Handler* findStatement(const std::string& tsql);

// Prepares every registered translation against db; one text per translation that does not compile
// or names a marker the T-SQL text lacks.
std::vector<std::string> checkTranslations(sqlite3* db);

// The error SQL Server's parser gives for a text before anything runs: a MERGE statement without its
// terminating ";" (error 10713). Nothing when the text passes.
std::optional<Failure> parseRefusal(const std::string& tsql);

// Markers ("?") of a T-SQL text outside literals, quoted names and comments.
size_t countMarkers(const std::string& tsql);
// Zero-based indexes of the markers that stand in "TOP (?)"; SQL Server rejects a negative value there.
std::vector<size_t> topMarkers(const std::string& tsql);

// A value as JSON text (blobs as hexadecimal strings).
std::string jsonValue(const Value& v);

}  // namespace erp
