// A small ODBC client for the stand-in's own tests: handles with owners, and the calls as the server
// makes them, through the unixODBC driver manager.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

namespace erp_test {

struct DiagRecord {
  std::string state;
  int native = 0;
  std::string message;
};

std::vector<DiagRecord> diagnostics(SQLSMALLINT type, SQLHANDLE handle);

struct Connection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLRETURN connectResult = SQL_ERROR;
  std::vector<DiagRecord> connectDiags;

  explicit Connection(const std::string& connectionString);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return SQL_SUCCEEDED(connectResult); }
};

// A column as the server reads it: text through SQL_C_CHAR, binary through SQL_C_BINARY.
using Cell = std::optional<std::string>;
using Table = std::vector<std::vector<Cell>>;

// A parameter bound the way the server binds it.
struct Param {
  enum Kind { Int32, Int64, Real, Text, Bit, NullInt, NullText } kind = Int32;
  long long i = 0;
  double r = 0;
  std::string s;
};
Param p32(long long v);
Param p64(long long v);
Param pReal(double v);
Param pText(std::string v);

struct Outcome {
  SQLRETURN prepare = SQL_ERROR, execute = SQL_ERROR;
  std::vector<DiagRecord> diags;
  std::vector<Table> results;            // every result with columns, in order
  std::vector<std::vector<SQLSMALLINT>> types;  // SQLDescribeCol types per result
  bool ok() const { return SQL_SUCCEEDED(prepare) && (SQL_SUCCEEDED(execute) || execute == SQL_NO_DATA); }
};

// Prepares, binds, executes and reads every result (all rows, all columns) on the connection.
Outcome run(Connection& c, const std::string& sql, const std::vector<Param>& params = {});

}  // namespace erp_test
