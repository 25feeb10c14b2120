// Statements of the product and category images.
#include <sql.h>

#include <algorithm>
#include <memory>
#include <string>

#include "registry.h"

namespace {

struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};

// The bytes of one stored value, read straight from the table: SQLite would otherwise gather a
// large value into a buffer of its own first, and the row would copy it once more.
erp::Value readBlob(erp::Exec& e, const char* column, int64_t rowid) {
  sqlite3_blob* raw = nullptr;
  if (sqlite3_blob_open(e.db, "dbo", "tBild", column, rowid, 0, &raw) != SQLITE_OK) {
    sqlite3_blob_close(raw);
    e.fail("HY000", std::string("stand-in: cannot read dbo.tBild.") + column + ": " + sqlite3_errmsg(e.db), 0);
  }
  std::unique_ptr<sqlite3_blob, BlobCloser> blob(raw);
  // Read in slices through a small buffer into reserved room, which is never zeroed first.
  const int total = sqlite3_blob_bytes(raw), slice = 1 << 18;
  std::string bytes;
  if (e.spareBytes) bytes.swap(*e.spareBytes);
  bytes.clear();
  bytes.reserve(static_cast<size_t>(total));
  std::unique_ptr<char[]> buffer(new char[slice]);
  for (int offset = 0; offset < total; offset += slice) {
    int n = std::min(slice, total - offset);
    if (sqlite3_blob_read(raw, buffer.get(), n, offset) != SQLITE_OK)
      e.fail("HY000", std::string("stand-in: cannot read dbo.tBild.") + column + ": " + sqlite3_errmsg(e.db), 0);
    bytes.append(buffer.get(), static_cast<size_t>(n));
  }
  return erp::Value::blob(std::move(bytes));
}

void imageByHash(erp::Exec& e) {
  // Blob columns come as their length only; their bytes are read below. Other types (a value a
  // fixture stored as text) come as they are.
  erp::ResultSet found = e.query(
      "SELECT rowid, CASE WHEN typeof(bBild) = 'blob' THEN NULL ELSE bBild END,"
      " CASE WHEN typeof(bVorschauBild) = 'blob' THEN NULL ELSE bVorschauBild END,"
      " nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle,"
      " typeof(bBild) = 'blob', typeof(bVorschauBild) = 'blob'"
      " FROM dbo.tBild WHERE cHash = ?1",
      e.params);
  erp::ResultSet result;
  result.columns = {"bBild", "bVorschauBild", "nBreite", "nHoehe", "nVorschauBreite", "nVorschauHoehe", "cQuelle"};
  result.types = {SQL_VARBINARY, SQL_VARBINARY, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT, SQL_VARCHAR};
  for (std::vector<erp::Value>& row : found.rows) {
    int64_t rowid = row[0].i;
    std::vector<erp::Value> out(row.begin() + 1, row.begin() + 8);
    if (row[8].i) out[0] = readBlob(e, "bBild", rowid);
    if (row[9].i) out[1] = readBlob(e, "bVorschauBild", rowid);
    result.rows.push_back(std::move(out));
  }
  e.addResult(std::move(result));
}

const bool registered = [] {
  erp::registerStatement(
      "SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle "
      "FROM dbo.tBild WHERE cHash = ?",
      imageByHash);
  return true;
}();

}  // namespace
