// Each pool call takes the next script byte b:
//   acquire, beginTransaction, commit, rollback: fail when b % 16 == 0;
//   execute: fails when b % 8 == 0, else returns {1, 1, 0, 2}[(b >> 3) % 4] rows of four
//   columns, each column picked from kValues by one more byte.

#include "fake_pool.h"

#include <cstdlib>
#include <string>

namespace pos {

namespace {

// The script is borrowed, not copied, so the caller's bytes must outlive every pool call that
// reads them.
const uint8_t* script = nullptr;
size_t scriptSize = 0;
size_t scriptAt = 0;

DbPool fakePool;

// The fallback 1 passes both the % 16 and % 8 tests, selects a count of one row and picks "1" from
// kValues.
uint8_t nextByte() { return scriptAt < scriptSize ? script[scriptAt++] : 1; }

bool nextSucceeds() { return nextByte() % 16 != 0; }

const char* const kValues[] = {nullptr, "1",        "0",        "-7",
                               "2147483648", "x", "<J>-<M>-<T>-<K>", " 42abc"};

// A byte of 0 or 8 picks the null entry and leaves the column as default-constructed.
DbColumn nextColumn() {
  DbColumn column;
  const char* value = kValues[nextByte() % (sizeof kValues / sizeof kValues[0])];
  if (!value) return column;
  column.kind = ColumnKind::text;
  column.text = value;
  return column;
}

}  // namespace

void setFakeDbScript(const uint8_t* data, size_t size) {
  script = data;
  scriptSize = size;
  scriptAt = 0;
  // A fresh slot drops any borrowed or open-transaction state left by the previous input.
  fakePool.connections.assign(1, DbConnection{});
  fakePool.connections[0].pool = &fakePool;
}

const DbConnection& fakeDbSlot() { return fakePool.connections.at(0); }

DbPool& fakeDbPool() { return fakePool; }

DbPool::~DbPool() {}

DbConnection* DbPool::acquire() {
  // The tests short-circuit, so a busy slot is refused without using up a script byte.
  if (connections.empty() || connections[0].inUse || !nextSucceeds()) return nullptr;
  connections[0].inUse = 1;
  return &connections[0];
}

// Every order ends its transaction before its connection goes back.
void DbPool::release(DbConnection* conn) {
  if (!conn) return;
  // Aborting turns a leaked transaction into a crash the fuzzer reports.
  if (conn->inTransaction) abort();
  conn->inUse = 0;
}

bool DbPool::beginTransaction(DbConnection* conn) {
  if (!conn || conn->inTransaction || !nextSucceeds()) return false;
  conn->inTransaction = 1;
  return true;
}

bool DbPool::commit(DbConnection* conn) {
  if (!conn || !conn->inTransaction) return false;
  // Cleared before the outcome is drawn: after a failed commit the connection can still be
  // released, and a rollback then returns true without taking a byte.
  conn->inTransaction = 0;
  return nextSucceeds();
}

bool DbPool::rollback(DbConnection* conn) {
  if (!conn || !conn->inTransaction) return true;
  conn->inTransaction = 0;
  return nextSucceeds();
}

bool DbPool::execute(DbConnection* conn, const std::string&, const std::vector<SqlParam>&,
                     DbRows& rows) {
  // Statements run only on a borrowed connection.
  if (!conn || !conn->inUse) abort();
  uint8_t b = nextByte();
  // A failure leaves the caller's rows untouched, as they are cleared only below.
  if (b % 8 == 0) return false;
  static const int kRowCounts[] = {1, 1, 0, 2};
  rows.clear();
  // For b = 26, 26 % 8 = 2 succeeds and (26 >> 3) % 4 = 3 gives two rows, which take eight more
  // bytes.
  for (int r = 0; r < kRowCounts[(b >> 3) % 4]; r++) {
    DbRow row;
    for (int c = 0; c < 4; c++) row.push_back(nextColumn());
    rows.push_back(std::move(row));
  }
  return true;
}

bool DbPool::executeNoParams(DbConnection* conn, const std::string& sql, DbRows& rows) {
  return execute(conn, sql, {}, rows);
}

bool DbPool::query(const std::string& sql, const std::vector<SqlParam>& params, DbRows& rows) {
  // Takes one byte for acquire before execute takes its own; the lease returns the slot on every
  // path.
  DbLease lease(*this);
  return lease.conn && execute(lease.conn, sql, params, rows);
}

bool DbPool::queryNoParams(const std::string& sql, DbRows& rows) { return query(sql, {}, rows); }

DbLease::DbLease(DbPool& p) : conn(p.acquire()), pool(&p) {}

DbLease::~DbLease() {
  if (conn) pool->release(conn);
}

}  // namespace pos
