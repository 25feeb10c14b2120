/*
 * Maps exact T-SQL texts to the handlers that answer them from SQLite, and supplies what those
 * handlers run on. A text is registered either with its own handler or with a SQLite translation,
 * which gets wrapped in a handler, so a look-up treats both alike. A handler works on an Exec,
 * which gathers result sets, the number of changed rows and the steps left for later. SQL run
 * through it is bound, stepped to its end and copied into memory, and SQLite errors leave as a
 * thrown Failure with an SQLSTATE and a native code. Small scanners find markers and statement
 * ends in T-SQL without being misled by literals or comments.
 */
#include "registry.h"

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "text_rules.h"

namespace erp {

namespace {

// The translation text is kept beside the handler that wraps it only so that checkTranslations can
// prepare it; running the statement needs the handler alone.
struct Entry {
  Handler handler;
  std::string translation;  // the SQLite text of a translation, empty for a handler
};

// The map is built on first use, so a registration that runs during static initialisation finds it
// ready whatever the order of the source files. Its nodes do not move when entries are added,
// which keeps the pointers given out by findStatement valid.
std::map<std::string, Entry>& statements() {
  static std::map<std::string, Entry> map;
  return map;
}


[[noreturn]] void throwSqlite(sqlite3* db, int rc, const std::string& sqlite) {
  // The low byte of an extended result code is its primary code: SQLITE_CONSTRAINT_UNIQUE, 2067,
  // gives 19, which is SQLITE_CONSTRAINT.
  int primary = rc & 0xff;
  std::string message = sqlite3_errmsg(db);
  Failure coded;
  // This comes before the tests of the code: an error encoded in the message brings its own
  // SQLSTATE and native number, which the general mappings below would replace.
  if (decodeFunctionError(message, coded.sqlstate, coded.native, coded.message)) throw coded;
  if (primary == SQLITE_CONSTRAINT) throw Failure{"23000", 2627, message};
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    throw Failure{"HYT00", 1222, "Lock request time out period exceeded. (" + message + ")"};
  throw Failure{"HY000", 0, "stand-in SQLite error: " + message + " in: " + sqlite};
}

// The SQL type of a column from its declared type; 0 when SQLite knows none (an expression).
int typeFromDeclared(const char* declared) {
  if (!declared) return 0;
  std::string d;
  for (const char* p = declared; *p; ++p) d += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  // The tests look for substrings in the upper-cased type, and the first hit decides: "bigint"
  // gives SQL_BIGINT, "decimal(18,2)" SQL_DOUBLE, "nvarchar(40)" SQL_WVARCHAR, and "datetime"
  // falls through to SQL_VARCHAR.
  if (d.find("INT") != std::string::npos) return SQL_BIGINT;
  if (d.find("BLOB") != std::string::npos || d.find("BINARY") != std::string::npos) return SQL_VARBINARY;
  if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
      d.find("DOUB") != std::string::npos || d.find("DECIMAL") != std::string::npos ||
      d.find("NUMERIC") != std::string::npos || d.find("MONEY") != std::string::npos)
    return SQL_DOUBLE;
  if (d.find("NVARCHAR") != std::string::npos || d.find("NCHAR") != std::string::npos ||
      d.find("NTEXT") != std::string::npos)
    return SQL_WVARCHAR;
  return SQL_VARCHAR;
}

// Follows the storage class of this one value, not the column's declared type, so the kind can
// differ from row to row. Text and blobs are copied by byte length, which keeps embedded zero
// bytes.
Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return Value::real(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                     static_cast<size_t>(sqlite3_column_bytes(st, i))));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      return Value::blob(std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    default: return Value::null();
  }
}

void bindArgs(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args, const std::string& sqlite) {
  // This is the largest parameter index, not the number of markers: a text with only ?3 gives 3,
  // and the loop then needs values for 1 and 2 as well. Arguments beyond the count are ignored.
  int count = sqlite3_bind_parameter_count(st);
  for (int p = 1; p <= count; ++p) {
    const char* name = sqlite3_bind_parameter_name(st, p);
    size_t index = static_cast<size_t>(p);
    // "?3" carries its number in its name; a plain "?" has no name and keeps its position p.
    if (name && name[0] == '?' && name[1]) index = static_cast<size_t>(std::strtoul(name + 1, nullptr, 10));
    if (index < 1 || index > args.size())
      throw Failure{"07002", 0,
                    "stand-in: ?" + std::to_string(index) + " has no value (" + std::to_string(args.size()) +
                        " given) in: " + sqlite};
    const Value& v = args[index - 1];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case Value::Int: rc = sqlite3_bind_int64(st, p, v.i); break;
      case Value::Real: rc = sqlite3_bind_double(st, p, v.r); break;
      case Value::Text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on how long
        // args lives.
        rc = sqlite3_bind_text(st, p, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
      case Value::Blob:
        rc = sqlite3_bind_blob(st, p, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
      case Value::Null: rc = sqlite3_bind_null(st, p); break;
    }
    if (rc != SQLITE_OK) throwSqlite(db, rc, sqlite);
  }
}

// Steps a prepared statement to its end; a statement with columns gives a row result.
ResultSet stepAll(sqlite3* db, sqlite3_stmt* st, const std::string& sqlite) {
  ResultSet result;
  int columns = sqlite3_column_count(st);
  // Names and types are filled in before the first step, so a query without rows still describes
  // its columns.
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(st, i);
    result.columns.emplace_back(name ? name : "");
    result.types.push_back(typeFromDeclared(sqlite3_column_decltype(st, i)));
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throwSqlite(db, rc, sqlite);
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(columnValue(st, i));
    result.rows.push_back(std::move(row));
  }
  // A statement with columns reports -1, including a write with a RETURNING clause; run() asks
  // SQLite for the count in that case.
  result.affected = columns == 0 ? sqlite3_changes64(db) : -1;
  return result;
}

void addToRegistry(const std::string& tsql, Handler handler, std::string translation) {
  auto [it, inserted] = statements().emplace(tsql, Entry{std::move(handler), translation});
  // emplace leaves the earlier entry in place, and the process stops, since one text cannot have
  // two answers.
  if (!inserted) {
    std::fprintf(stderr, "stand-in ERP: statement registered twice: %s\n", tsql.c_str());
    std::abort();
  }
}

// Walks a T-SQL text and reports the offset of each "?" and ";" outside literals, quoted names and
// comments.
template <typename F>
void scanCode(const std::string& s, F onMarker) {
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      ++i;
      while (i < n) {
        if (s[i] == close) {
          // A doubled closing character is an escaped one and does not end the literal: in 'it''s
          // ?' the scan stays inside, and the "?" is not reported.
          if (i + 1 < n && s[i + 1] == close) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // Steps over the closing character. When the literal never closes, i becomes n + 1, which
      // still ends the loop.
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else {
      if (c == '?' || c == ';') onMarker(i);
      ++i;
    }
  }
}

template <typename F>
void scanMarkers(const std::string& s, F onMarker) {
  scanCode(s, [&](size_t at) {
    if (s[at] == '?') onMarker(at);
  });
}

// True when the statement starting at `from` begins with the keyword.
bool startsWithKeyword(const std::string& s, size_t from, const char* keyword) {
  while (from < s.size() && std::isspace(static_cast<unsigned char>(s[from]))) ++from;
  size_t n = std::strlen(keyword);
  // The subtraction cannot wrap as long as the caller passes an offset no greater than the size;
  // the loop above stops at the size.
  if (s.size() - from < n) return false;
  for (size_t k = 0; k < n; ++k)
    if (std::toupper(static_cast<unsigned char>(s[from + k])) != keyword[k]) return false;
  // The keyword must end here: "MERGED" does not count as MERGE.
  return from + n == s.size() || !std::isalnum(static_cast<unsigned char>(s[from + n]));
}

}  // namespace

std::optional<Failure> parseRefusal(const std::string& tsql) {
  // Only the last statement of a batch can lack its ";": every earlier one ends at one.
  size_t last = 0;
  // In "SELECT 1; MERGE ..." last becomes 9 and the rest begins with MERGE, so the batch is
  // refused. If the MERGE ends in ";", last lies behind it and nothing is refused.
  scanCode(tsql, [&](size_t at) {
    if (tsql[at] == ';') last = at + 1;
  });
  if (startsWithKeyword(tsql, last, "MERGE"))
    return Failure{"42000", 10713, "A MERGE statement must be terminated by a semi-colon (;)."};
  return std::nullopt;
}

ResultSet Exec::query(const std::string& sqlite, const std::vector<Value>& args) {
  sqlite3_stmt* st = statements->one(sqlite);
  if (!st) throwSqlite(db, SQLITE_ERROR, sqlite);
  StmtLease lease{st};
  bindArgs(db, st, args, sqlite);
  ResultSet result = stepAll(db, st, sqlite);
  // Only statements without columns are added; the -1 of a rowset would falsify the total.
  if (result.columns.empty()) changes += result.affected;
  return result;
}

int64_t Exec::run(const std::string& sqlite, const std::vector<Value>& args) {
  ResultSet result = query(sqlite, args);
  return result.columns.empty() ? result.affected : static_cast<int64_t>(sqlite3_changes64(db));
}

Value Exec::scalar(const std::string& sqlite, const std::vector<Value>& args) {
  ResultSet result = query(sqlite, args);
  // No row and a NULL in the first column both come back as a null Value, so callers cannot tell
  // them apart.
  if (result.rows.empty() || result.rows[0].empty()) return Value::null();
  return result.rows[0][0];
}

void Exec::addResult(ResultSet result) { results.push_back(std::move(result)); }

void Exec::addCount(int64_t affected) {
  // A result without columns stands for a row count.
  ResultSet result;
  result.affected = affected;
  results.push_back(std::move(result));
}

// The step is only queued here. It receives the Exec as an argument when it runs, so it need not
// capture one.
void Exec::then(Handler step) { later.push_back(std::move(step)); }

void Exec::procedure(ResultSet own, Handler rest) {
  // With the setting off, own is dropped and rest runs at once. With it on, own goes out first and
  // rest is queued, so the writes in rest have not happened while the client is still on that
  // rowset.
  if (!procedureRowsets) {
    rest(*this);
    return;
  }
  addResult(std::move(own));
  then(std::move(rest));
}

void Exec::fail(const std::string& sqlstate, const std::string& message, int native) {
  throw Failure{sqlstate, native, message};
}

int64_t Exec::recordCall(const std::string& procedure, const std::vector<std::pair<std::string, Value>>& args) {
  std::string json = "{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) json += ",";
    // The names pass through jsonValue too, so they are quoted and escaped like text values: n = 5
    // and s = NULL give {"n":5,"s":null}.
    json += jsonValue(Value::text(args[i].first)) + ":" + jsonValue(args[i].second);
  }
  json += "}";
  // The call's row is no row the statement touched.
  int64_t touched = changes;
  run("INSERT INTO main.standin_call (cProcedure, cArgs) VALUES (?1, ?2)", {Value::text(procedure), Value::text(json)});
  changes = touched;
  // Must directly follow the insert, as another insert on this connection would replace the rowid.
  return sqlite3_last_insert_rowid(db);
}

void registerStatement(const std::string& tsql, Handler handler) { addToRegistry(tsql, std::move(handler), {}); }

void registerTranslation(const std::string& tsql, const std::string& sqlite) {
  // The lambda holds its own copy of the text, since the handler outlives this call.
  addToRegistry(tsql, [sqlite](Exec& exec) { runTranslation(exec, sqlite); }, sqlite);
}

namespace {

// The parts of a translation from the given one on; the cache keeps them for the connection's life.
void runParts(Exec& exec, const std::vector<StmtHandle>* parts, size_t from, const std::string& sqlite) {
  for (size_t i = from; i < parts->size(); ++i) {
    sqlite3_stmt* st = (*parts)[i].get();
    StmtLease lease{st};
    // Each part is bound from the full parameter list, so ?1 means the same value in all of them.
    bindArgs(exec.db, st, exec.params, sqlite);
    ResultSet result = stepAll(exec.db, st, sqlite);
    if (result.columns.empty()) exec.changes += result.affected;
    // Read before the move below, which empties the result.
    bool rows = !result.rows.empty();
    exec.results.push_back(std::move(result));
    // For INSERT; SELECT; UPDATE the first two run now. If the SELECT gives rows, the UPDATE is
    // queued as a later step; if it gives none, the loop goes straight on to it.
    if (rows && i + 1 < parts->size()) {
      exec.then([parts, i, sqlite](Exec& next) { runParts(next, parts, i + 1, sqlite); });
      return;
    }
  }
}

}  // namespace

void runTranslation(Exec& exec, const std::string& sqlite) {
  std::string error;
  const std::vector<StmtHandle>* parts = exec.statements->get(sqlite, error);
  if (!parts) throwSqlite(exec.db, SQLITE_ERROR, sqlite);
  runParts(exec, parts, 0, sqlite);
}

const Handler* findStatement(const std::string& tsql) {
  // The match is exact: a difference in case or blanks already misses, and the caller gets a null
  // pointer.
  auto it = statements().find(tsql);
  return it == statements().end() ? nullptr : &it->second.handler;
}

std::vector<std::string> checkTranslations(sqlite3* db) {
  std::vector<std::string> problems;
  for (const auto& [tsql, entry] : statements()) {
    if (entry.translation.empty()) continue;
    const char* text = entry.translation.c_str();
    while (text && *text) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      // Each statement is only prepared, never stepped, so the check changes no data; db needs the
      // schema that the translations name.
      if (sqlite3_prepare_v2(db, text, -1, &raw, &tail) != SQLITE_OK) {
        problems.push_back(tsql + "\n  -> " + sqlite3_errmsg(db));
        // The remaining statements of this translation are left out after an error; the next entry
        // is still checked.
        break;
      }
      // Trailing blanks or a comment prepare to a null statement, whose parameter count is 0, so
      // the loop below does nothing.
      StmtHandle st(raw);
      int count = sqlite3_bind_parameter_count(raw);
      for (int p = 1; p <= count; ++p) {
        const char* name = sqlite3_bind_parameter_name(raw, p);
        size_t index = name && name[1] ? std::strtoul(name + 1, nullptr, 10) : static_cast<size_t>(p);
        // With two markers in the T-SQL, ?3 is reported here instead of failing in bindArgs at run
        // time. A named parameter such as :a reads as 0 and is reported too.
        if (index < 1 || index > countMarkers(tsql))
          problems.push_back(tsql + "\n  -> ?" + std::to_string(index) + " beyond the markers of the text");
      }
      text = tail;
    }
  }
  return problems;
}

size_t countMarkers(const std::string& tsql) {
  size_t n = 0;
  scanMarkers(tsql, [&](size_t) { ++n; });
  return n;
}

std::vector<size_t> topMarkers(const std::string& tsql) {
  // Holds zero-based marker numbers, not text offsets: "SELECT TOP (?) a FROM t WHERE b = ?" gives
  // 0 alone. A marker without the parenthesis is not listed.
  std::vector<size_t> tops;
  size_t index = 0;
  scanMarkers(tsql, [&](size_t at) {
    // Looks back over "(" and blanks for the keyword TOP.
    size_t j = at;
    while (j > 0 && tsql[j - 1] == ' ') --j;
    if (j > 0 && tsql[j - 1] == '(') {
      --j;
      while (j > 0 && tsql[j - 1] == ' ') --j;
      // Guards the substr below, whose start would wrap around with fewer than three characters.
      if (j >= 3) {
        std::string word = tsql.substr(j - 3, 3);
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The character before the word must not be a letter or digit, so "STOP (?)" is no TOP.
        bool boundary = j == 3 || !std::isalnum(static_cast<unsigned char>(tsql[j - 4]));
        if (word == "TOP" && boundary) tops.push_back(index);
      }
    }
    ++index;
  });
  return tops;
}

std::string jsonValue(const Value& v) {
  static const char* hex = "0123456789ABCDEF";
  switch (v.kind) {
    case Value::Null: return "null";
    case Value::Int: return std::to_string(v.i);
    case Value::Real: {
      char buf[40];
      // Seventeen significant digits bring back the same double when read again; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", v.r);
      return buf;
    }
    case Value::Blob: {
      std::string out = "\"0x";
      // The unsigned type keeps the shift within 0 to 15 for bytes above 127: the byte 171 gives
      // "AB".
      for (unsigned char c : v.s) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out + "\"";
    }
    case Value::Text: {
      std::string out = "\"";
      for (unsigned char c : v.s) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          // Bytes from 0x20 up pass unchanged, which leaves UTF-8 sequences whole.
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
  }
  return "null";
}

}  // namespace erp
