// The connection pool through the unixODBC driver manager and the stand-in ERP driver.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/console_capture.h"
#include "db/pool.h"
#include "erp_pool.h"

using namespace pos;

namespace {

// Runs DbPool through connecting, lending, transactions, shutdown and reconnecting, and compares
// return values and slot fields with the console lines and the ERP's journal. Most tests build an
// ErpPool, change settings or inject faults before connect(), and then borrow slots directly or
// through a DbLease. The insert helpers go through the pool, while row counts are read from the
// ERP directly, so uncommitted work can be told from committed work. The reconnect tests share a
// global hook pointer and result list, which they reset before connecting.
const char* const kCreateTable = "CREATE TABLE dbo.tPoolTest (k INTEGER PRIMARY KEY, cText TEXT)";
const char* const kInsert = "INSERT INTO dbo.tPoolTest (k, cText) VALUES (?, ?)";

// The translation gives the ERP its own form of kInsert, with ?1 and ?2 for the two parameters.
// Tests that use insertRow call this first.
void addPoolTestTable(const erp::TestErp& erp) {
  erp.exec(kCreateTable);
  erp.addTranslation(kInsert, "INSERT INTO dbo.tPoolTest (k, cText) VALUES (?1, ?2)");
}

// k is the primary key, so a test needs a new number for each row it expects to be stored.
bool insertRow(DbPool& pool, DbConnection* conn, int k) {
  DbRows rows;
  return pool.execute(conn, kInsert, {sqlInt(k), sqlText("row")}, rows);
}

// Reads through the ERP object and not through the pool, so rows of a transaction that is still
// open are not counted. "?" stands for a missing result and matches no expected count.
std::string rowCount(const erp::TestErp& erp) {
  return erp.scalar("SELECT COUNT(*) FROM dbo.tPoolTest").value_or("?");
}

// journal(true) includes connection events such as connect, disconnect, commit and rollback. Plain
// journal() leaves connects out: it is empty after a successful connect() in the exhausted-pool
// test.
int countEvents(const erp::TestErp& erp, const std::string& kind) {
  int n = 0;
  for (const erp::JournalEntry& e : erp.journal(true))
    if (e.kind == kind) n++;
  return n;
}

TEST(DbPoolConnect, LoginFailureLogsDiagnosticsUnderFirstSlot) {
  ErpPool db;
  const std::string password = "Wrong-Secret-7319";
  // Set after ErpPool has applied the working login and before connect(), so only the password is
  // wrong.
  db.env.set("MSSQL_PASSWORD", password);
  ConsoleCapture console;
  EXPECT_EQ(db.pool.connect(), -1);
  console.stop();

  EXPECT_TRUE(console.has("INFO ODBC connecting to localhost:1433/" + db.erp.database + " as " +
                          db.erp.user))
      << console.dump();
  // At least one, because a driver may return several diagnostic records for one failed call.
  EXPECT_GE(console.count("WARN ODBC connect[0]: 28000 - "), 1) << console.dump();
  EXPECT_TRUE(console.has("ERROR no ODBC connections established")) << console.dump();
  EXPECT_EQ(console.raw().find(password), std::string::npos) << console.dump();
  // The failed slot stays in the vector with null handles, so its index remains valid for a later
  // reconnect.
  ASSERT_EQ(db.pool.connections.size(), 1u);
  EXPECT_EQ(db.pool.connections[0].dbc, nullptr);
  EXPECT_EQ(db.pool.connections[0].stmt, nullptr);
}

TEST(DbPoolConnect, PasswordEchoedByTheDriverIsMasked) {
  // "*" is the awkward case: the mask contains the password itself, so masking must not search its
  // own replacement again.
  for (const std::string password : {"Echo-Secret-55", "*"}) {
    ErpPool db;
    db.env.set("MSSQL_PASSWORD", password);
    erp::Fault fault;
    fault.stage = "connect";
    fault.sqlstate = "28000";
    // The password appears twice, so masking only the first occurrence would fail the test.
    fault.message = "login failed with PWD=" + password + "; retry PWD=" + password;
    db.erp.injectFault(fault);
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), -1);
    console.stop();
    std::vector<std::string> lines = console.lines();
    ASSERT_GE(lines.size(), 2u) << console.dump();
    // lines[0] is the INFO line about connecting; the diagnostic follows it.
    EXPECT_EQ(lines[1].rfind("WARN ODBC connect[0]: 28000 - login failed with PWD=********; retry "
                             "PWD=********",
                             0),
              0u)
        << console.dump();
    // For "*" this check would always fail, since the mask is made of that character.
    if (password.size() > 1) {
      EXPECT_EQ(console.raw().find(password), std::string::npos);
    }
  }
}

TEST(DbPoolConnect, LogsInWithSeparatorsInTheValues) {
  // Each login is stored in the ERP and must arrive there intact through the connection string.
  const std::vector<std::pair<std::string, std::string>> logins = {
      {"pos", "plain-Pass_word"},   {"pos", "semi;Encrypt=no"}, {"pos", "br}ace}}"},
      {"pos", "{opening"},          {"us;er", "p}w;{x"},        {"user{", "pa ss=word"},
  };
  for (const auto& [user, password] : logins) {
    ErpPool db;
    // The ERP expects exactly this login, so a value cut or altered on its way through the
    // connection string makes connect() fail. Without braces, "semi;Encrypt=no" would end the
    // password at the semicolon and add a setting.
    db.erp.setLogin(user, password);
    db.env.set("MSSQL_USER", user);
    db.env.set("MSSQL_PASSWORD", password);
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), 0) << user << " / " << password;
    console.stop();
    EXPECT_EQ(console.raw().find(password), std::string::npos) << console.dump();
    EXPECT_TRUE(console.has("OK ODBC pool: 1 connections to localhost/" + db.erp.database))
        << console.dump();
  }
  // The host and its port form one value: braces go around both.
  for (const std::string server : {"db;host", "{db}"}) {
    ErpPool db;
    db.env.set("MSSQL_SERVER", server);
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), 0) << server;
    console.stop();
    // The log shows the server as it was configured, without the braces added for the driver.
    EXPECT_TRUE(console.has("OK ODBC pool: 1 connections to " + server + "/" + db.erp.database))
        << console.dump();
  }
}

TEST(DbPoolConnect, WithoutUserNothingIsAttempted) {
  // An unset user and an empty one are treated alike: no slots are created and the driver is not
  // asked to connect.
  for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ErpPool db;
    db.env.set("MSSQL_USER", user);
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), -1);
    console.stop();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"WARN MSSQL_USER not set, skipping DB connection"});
    EXPECT_TRUE(db.pool.connections.empty());
    EXPECT_EQ(countEvents(db.erp, "connect"), 0);
  }
}

TEST(DbPoolConnect, SizeZeroOrNegativeGivesNoSlots) {
  // Without slots there is nothing to attempt, yet connect() still reports failure and does not
  // pass for an empty but working pool.
  for (int size : {0, -3}) {
    ErpPool db(size);
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), -1) << size;
    console.stop();
    EXPECT_TRUE(console.has("ERROR no ODBC connections established")) << console.dump();
    EXPECT_EQ(console.count("OK "), 0) << console.dump();
    EXPECT_TRUE(db.pool.connections.empty());
    EXPECT_EQ(countEvents(db.erp, "connect"), 0);
  }
}

TEST(DbPoolConnect, FailedSlotIsSkippedAndNeverLent) {
  ErpPool db(3);
  erp::Fault fault;
  fault.stage = "connect";
  // skip lets the first connect through and times fails just one, so the fault hits slot 1 of 0, 1
  // and 2.
  fault.skip = 1;
  fault.times = 1;
  fault.sqlstate = "08001";
  fault.message = "server not reachable";
  db.erp.injectFault(fault);
  ConsoleCapture console;
  // Two working slots out of three are enough for connect() to return 0.
  ASSERT_EQ(db.pool.connect(), 0);
  console.stop();

  EXPECT_EQ(console.count("WARN ODBC connect[1]: 08001 - server not reachable"), 1) << console.dump();
  // The shorter prefix matches any slot, so a count of one shows that slots 0 and 2 logged
  // nothing.
  EXPECT_EQ(console.count("WARN ODBC connect["), 1) << console.dump();
  EXPECT_TRUE(console.has("OK ODBC pool: 2 connections to localhost/" + db.erp.database))
      << console.dump();
  ASSERT_EQ(db.pool.connections.size(), 3u);
  EXPECT_EQ(db.pool.connections[1].dbc, nullptr);

  DbConnection* first = db.pool.acquire();
  DbConnection* second = db.pool.acquire();
  EXPECT_EQ(slotIndex(db.pool, first), 0);
  // The down slot keeps its place, so the second borrower gets index 2 and not 1.
  EXPECT_EQ(slotIndex(db.pool, second), 2);
  DbRows rows;
  EXPECT_TRUE(db.pool.executeNoParams(second, "SELECT 1", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].text, "1");
  db.pool.release(first);
  db.pool.release(second);
  // With 0 and 2 both free again, the lowest usable slot is lent first.
  EXPECT_EQ(slotIndex(db.pool, db.pool.acquire()), 0);
}

// The only test that waits out the full 300 rounds.
TEST(DbPoolAcquire, ExhaustedPoolGivesUpAfterAboutThreeSeconds) {
  ErpPool db(1);
  ASSERT_EQ(db.pool.connect(), 0);
  // Holds the only slot, so the query below has to wait until acquiring gives up.
  DbLease held(db.pool);
  ASSERT_NE(held.conn, nullptr);

  ConsoleCapture console;
  auto start = std::chrono::steady_clock::now();
  // -5 is the fallback that queryScalar returns on failure; no row of SELECT 1 could produce it.
  int64_t value = db.pool.queryScalar("SELECT 1", {}, -5);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console.stop();

  EXPECT_EQ(value, -5);
  // 300 rounds in about three seconds are roughly 10 ms each. The lower bound leaves a little room
  // for timing, the upper one a lot for a busy machine.
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARN ODBC execute: pool exhausted",
                                                        "WARN ODBC scalar query failed"}));
  EXPECT_EQ(db.erp.journal().size(), 0u);
}

TEST(DbPoolTransactions, FollowTheTransactionTable) {
  ErpPool db(1);
  addPoolTestTable(db.erp);
  ASSERT_EQ(db.pool.connect(), 0);
  DbPool& pool = db.pool;

  {  // A null connection.
    ConsoleCapture console;
    // Commit and rollback answer differently when there is nothing to end: a commit that stored
    // nothing is false, while a rollback with nothing to undo is true. The same holds for a
    // connection without an open transaction.
    EXPECT_FALSE(pool.beginTransaction(nullptr));
    EXPECT_FALSE(pool.commit(nullptr));
    EXPECT_TRUE(pool.rollback(nullptr));
    pool.release(nullptr);
    console.stop();
    EXPECT_EQ(console.lines().size(), 0u) << console.dump();
  }

  DbConnection* conn = pool.acquire();
  ASSERT_NE(conn, nullptr);
  {  // No open transaction: nothing reaches the driver and nothing is logged.
    ConsoleCapture console;
    EXPECT_FALSE(pool.commit(conn));
    EXPECT_TRUE(pool.rollback(conn));
    console.stop();
    EXPECT_EQ(console.lines().size(), 0u) << console.dump();
    EXPECT_EQ(countEvents(db.erp, "commit") + countEvents(db.erp, "rollback"), 0);
  }

  // Commit keeps the row; the connection is back in autocommit mode afterwards.
  ASSERT_TRUE(pool.beginTransaction(conn));
  EXPECT_EQ(conn->inTransaction, 1);
  ASSERT_TRUE(insertRow(pool, conn, 1));
  // The insert succeeded but is not committed, so a reader outside the connection still sees no
  // row.
  EXPECT_EQ(rowCount(db.erp), "0");
  EXPECT_TRUE(pool.commit(conn));
  EXPECT_EQ(conn->inTransaction, 0);
  EXPECT_EQ(rowCount(db.erp), "1");
  // No begin here: the row counts at once, which shows that commit switched autocommit back on.
  ASSERT_TRUE(insertRow(pool, conn, 2));
  EXPECT_EQ(rowCount(db.erp), "2");

  // A second begin is refused and leaves the first transaction open.
  ASSERT_TRUE(pool.beginTransaction(conn));
  ASSERT_TRUE(insertRow(pool, conn, 3));
  {
    ConsoleCapture console;
    EXPECT_FALSE(pool.beginTransaction(conn));
    console.stop();
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"WARN ODBC begin: connection already in transaction"});
  }
  EXPECT_EQ(conn->inTransaction, 1);
  EXPECT_TRUE(pool.rollback(conn));
  EXPECT_EQ(conn->inTransaction, 0);
  // Row 3 is gone, so the refused begin neither committed nor replaced the transaction it belonged
  // to.
  EXPECT_EQ(rowCount(db.erp), "2");

  // Release rolls back what is still open.
  ASSERT_TRUE(pool.beginTransaction(conn));
  ASSERT_TRUE(insertRow(pool, conn, 4));
  {
    ConsoleCapture console;
    // Releasing without commit or rollback must not hand an open transaction to the next borrower,
    // so row 4 is undone and a warning is logged.
    pool.release(conn);
    console.stop();
    EXPECT_EQ(console.lines(), std::vector<std::string>{
                                   "WARN ODBC: rolled back uncommitted transaction on connection release"});
  }
  EXPECT_EQ(conn->inTransaction, 0);
  EXPECT_EQ(conn->inUse, 0);
  EXPECT_EQ(rowCount(db.erp), "2");

  // The slot comes back in autocommit mode.
  DbConnection* again = pool.acquire();
  ASSERT_EQ(again, conn);
  // Stored without a commit, so release also restored autocommit and not just the inTransaction
  // flag.
  ASSERT_TRUE(insertRow(pool, again, 5));
  EXPECT_EQ(rowCount(db.erp), "3");
  pool.release(again);
}

TEST(DbPoolTransactions, FailedCommitReportsItsDiagnosticsAndEndsTheTransaction) {
  ErpPool db(1);
  addPoolTestTable(db.erp);
  ASSERT_EQ(db.pool.connect(), 0);
  erp::Fault lost;
  lost.match = "dbo.tPoolTest";
  lost.stage = "lost";
  // The first matching statement, the insert of row 1, passes; the insert of row 2 loses the link.
  lost.skip = 1;
  db.erp.injectFault(lost);

  DbLease lease(db.pool);
  ASSERT_NE(lease.conn, nullptr);
  ASSERT_TRUE(db.pool.beginTransaction(lease.conn));
  ASSERT_TRUE(insertRow(db.pool, lease.conn, 1));
  ConsoleCapture console;
  EXPECT_FALSE(insertRow(db.pool, lease.conn, 2));
  EXPECT_FALSE(db.pool.commit(lease.conn));
  // A failed commit ends the transaction as well. The rollback after it therefore finds nothing
  // open, returns true and logs nothing.
  EXPECT_EQ(lease.conn->inTransaction, 0);
  EXPECT_TRUE(db.pool.rollback(lease.conn));
  console.stop();
  EXPECT_GE(console.count("WARN ODBC execute: 08S01 - "), 1) << console.dump();
  EXPECT_GE(console.count("WARN ODBC commit: 08S01 - "), 1) << console.dump();
  EXPECT_EQ(console.count("WARN ODBC rollback"), 0) << console.dump();
  EXPECT_EQ(rowCount(db.erp), "0");
}

TEST(DbLease, ReturnsItsSlotWhenItsScopeEnds) {
  ErpPool db(1);
  addPoolTestTable(db.erp);
  ASSERT_EQ(db.pool.connect(), 0);
  // Stays valid throughout the test, as the vector keeps its slots between connect() and
  // shutdown().
  DbConnection* slot = &db.pool.connections[0];

  {
    DbLease lease(db.pool);
    EXPECT_EQ(lease.conn, slot);
    EXPECT_EQ(lease.pool, &db.pool);
    EXPECT_EQ(slot->inUse, 1);
  }
  EXPECT_EQ(slot->inUse, 0);

  ConsoleCapture console;
  try {
    DbLease lease(db.pool);
    ASSERT_TRUE(db.pool.beginTransaction(lease.conn));
    ASSERT_TRUE(insertRow(db.pool, lease.conn, 1));
    // Unwinding destroys the lease before the handler runs, so the slot is already released and
    // row 1 rolled back when the checks below are reached.
    throw std::runtime_error("order failed");
  } catch (const std::runtime_error&) {
  }
  console.stop();
  EXPECT_EQ(slot->inUse, 0);
  EXPECT_EQ(slot->inTransaction, 0);
  EXPECT_EQ(console.count("WARN ODBC: rolled back uncommitted transaction on connection release"), 1);
  EXPECT_EQ(rowCount(db.erp), "0");
}

TEST(DbPoolShutdown, FreesEverythingOnceAndIsSafeTwice) {
  ErpPool db(2);
  ASSERT_EQ(db.pool.connect(), 0);
  EXPECT_EQ(countEvents(db.erp, "connect"), 2);
  db.pool.shutdown();
  EXPECT_TRUE(db.pool.connections.empty());
  EXPECT_EQ(db.pool.env, nullptr);
  db.pool.shutdown();
  // Two disconnects for two slots after two calls: the second shutdown() finds nothing left to
  // free. The ErpPool destructor calls it once more when the test ends.
  EXPECT_EQ(countEvents(db.erp, "disconnect"), 2);

  // A pool that never connected shuts down without touching anything.
  DbPool never;
  never.shutdown();
  never.shutdown();
  EXPECT_EQ(never.env, nullptr);
}

// --- Reconnects -------------------------------------------------------------------------------

erp::Fault unreachable(int times) {
  erp::Fault f;
  f.stage = "connect";
  // A positive number fails that many connect attempts and then lets them through; with -1 they
  // fail until clearFaults().
  f.times = times;
  f.sqlstate = "08001";
  f.message = "TCP Provider: Timeout error [258]";
  return f;
}

erp::Fault lostOn(const std::string& match) {
  erp::Fault f;
  f.match = match;
  // Breaks the link when a matching statement is executed. With times at 1 the fault is then used
  // up, so statements on a new connection work.
  f.stage = "lost";
  f.times = 1;
  return f;
}

SQLULEN loginTimeout(const DbConnection& slot) {
  // Starts at 0, so a failed attribute call cannot look like the expected 5.
  SQLULEN value = 0;
  SQLGetConnectAttr(slot.dbc, SQL_ATTR_LOGIN_TIMEOUT, &value, SQL_IS_UINTEGER, nullptr);
  return value;
}

// Statements on the pool from inside its first-reached hook, as start-up's loads do.
DbPool* hookPool = nullptr;
// One entry for each run of the hook: 1 when its query worked, -1 when the pool could not serve
// it.
std::vector<int64_t> hookResults;
void recordFirstReach() { hookResults.push_back(hookPool->queryScalar("SELECT 1", {}, -1)); }

// A pool that could not connect at start-up: the slot is tried again when it is needed, not
// before its interval has passed since the last attempt, with the login timeout of 5 s; the
// first-reached hook runs once, then.
TEST(DbPoolReconnect, SlotThatNeverConnectedIsConnectedWhenNeededAfterItsInterval) {
  ErpPool db(1);
  EXPECT_EQ(db.pool.reconnectInterval, std::chrono::seconds(30));
  // The hook takes no arguments and finds its pool through this global, so it is set before
  // connect(), which runs the hook itself when a slot connects.
  hookPool = &db.pool;
  hookResults.clear();
  db.pool.onFirstReached = recordFirstReach;
  db.erp.injectFault(unreachable(-1));
  {
    ConsoleCapture console;
    EXPECT_EQ(db.pool.connect(), -1);
    console.stop();
    EXPECT_EQ(console.count("WARN ODBC connect[0]: 08001 - TCP Provider: Timeout error [258]"), 1) << console.dump();
  }
  EXPECT_TRUE(hookResults.empty());
  db.erp.clearFaults();  // the server is reachable again

  {  // Within the interval nothing is attempted, and with no slot lent nothing is waited for.
    ConsoleCapture console;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.pool.acquire(), nullptr);
    // Far below the three seconds of an exhausted pool: waiting helps only if someone can return a
    // slot.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    console.stop();
    EXPECT_EQ(console.lines().size(), 0u) << console.dump();
    EXPECT_EQ(countEvents(db.erp, "connect"), 0);
  }

  // Moves the last failure 30 seconds into the past, so the interval is over without the test
  // having to wait.
  db.pool.connections[0].lastFailedConnect -= std::chrono::seconds(30);
  ConsoleCapture console;
  DbConnection* conn = db.pool.acquire();
  console.stop();
  ASSERT_EQ(conn, &db.pool.connections[0]);
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"OK ODBC pool: 1 connections to localhost/" + db.erp.database});
  EXPECT_EQ(countEvents(db.erp, "connect"), 1);
  EXPECT_EQ(loginTimeout(*conn), 5u);
  // The pool has a single slot and the hook's own query got it, so the hook ran before acquire()
  // lent that slot to the caller.
  EXPECT_EQ(hookResults, std::vector<int64_t>{1});
  EXPECT_EQ(conn->inUse, 1);
  DbRows rows;
  EXPECT_TRUE(db.pool.executeNoParams(conn, "SELECT 1", rows));
  db.pool.release(conn);
  db.pool.onFirstReached = nullptr;
}

// An outage logs the loss once, the first failed attempt's diagnostics once, and the recovery
// once, however often the slot is tried in between.
TEST(DbPoolReconnect, OutageIsLoggedOnceEachWay) {
  ErpPool db(2);
  // A zero interval lets each acquire() try a down slot at once.
  db.pool.reconnectInterval = {};
  addPoolTestTable(db.erp);
  hookPool = &db.pool;
  hookResults.clear();
  db.pool.onFirstReached = recordFirstReach;
  ASSERT_EQ(db.pool.connect(), 0);
  EXPECT_EQ(hookResults, std::vector<int64_t>{1});
  for (const DbConnection& slot : db.pool.connections) EXPECT_EQ(loginTimeout(slot), 5u);

  // Keeps slot 0 lent, so the borrows below can only be served by slot 1.
  DbLease held(db.pool);
  ASSERT_EQ(slotIndex(db.pool, held.conn), 0);
  db.erp.injectFault(lostOn("dbo.tPoolTest"));
  // Two attempts fail and the third succeeds, matching the three acquire() calls below.
  db.erp.injectFault(unreachable(2));
  ConsoleCapture console;
  {
    DbLease second(db.pool);
    ASSERT_EQ(slotIndex(db.pool, second.conn), 1);
    EXPECT_FALSE(insertRow(db.pool, second.conn, 1));
    // Fails on the link that row 1 already lost; the loss must still be logged only once.
    EXPECT_FALSE(insertRow(db.pool, second.conn, 2));
  }
  EXPECT_EQ(db.pool.acquire(), nullptr);  // the server does not answer
  EXPECT_EQ(db.pool.acquire(), nullptr);
  DbConnection* back = db.pool.acquire();
  console.stop();
  EXPECT_EQ(slotIndex(db.pool, back), 1);
  EXPECT_TRUE(insertRow(db.pool, back, 3));
  db.pool.release(back);

  EXPECT_EQ(console.count("WARN ODBC pool: connection 1 to localhost/" + db.erp.database + " lost"), 1)
      << console.dump();
  EXPECT_EQ(console.count("WARN ODBC connect[1]: 08001 - TCP Provider: Timeout error [258]"), 1) << console.dump();
  EXPECT_EQ(console.count("OK ODBC pool: 2 connections to localhost/" + db.erp.database), 1) << console.dump();
  EXPECT_EQ(console.count("WARN ODBC pool: connection 0"), 0) << console.dump();
  EXPECT_EQ(hookResults.size(), 1u);  // reached once, at start-up
  // Only row 3 is stored: rows 1 and 2 failed and were not sent again after the reconnect.
  EXPECT_EQ(rowCount(db.erp), "1");
  db.pool.onFirstReached = nullptr;
}

// A link that broke while the slot was lent to no one shows only in the driver's state; the
// next borrower gets a fresh connection.
TEST(DbPoolReconnect, DeadConnectionIsReplacedBeforeItIsLent) {
  ErpPool db(1);
  addPoolTestTable(db.erp);
  ASSERT_EQ(db.pool.connect(), 0);  // the 30 s interval counts only after a failed attempt
  db.erp.injectFault(lostOn("dbo.tPoolTest"));
  // Broken behind the pool's back, on the slot's own handle.
  const char* count = "SELECT COUNT(*) FROM dbo.tPoolTest";
  db.erp.addTranslation(count, count);
  // Using the handle directly keeps the pool from seeing the error, so only the check made when
  // lending can find the dead link.
  SQLHSTMT stmt = db.pool.connections[0].stmt;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(count)), SQL_NTS)));
  EXPECT_EQ(SQLExecute(stmt), SQL_ERROR);

  ConsoleCapture console;
  DbLease lease(db.pool);
  console.stop();
  ASSERT_NE(lease.conn, nullptr);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "WARN ODBC pool: connection 0 to localhost/" + db.erp.database + " lost",
                                 "OK ODBC pool: 1 connections to localhost/" + db.erp.database}));
  // One connect at start-up and one for the replacement.
  EXPECT_EQ(countEvents(db.erp, "connect"), 2);
  EXPECT_TRUE(insertRow(db.pool, lease.conn, 1));
  EXPECT_EQ(rowCount(db.erp), "1");
}

// A database that is down holds one borrow for one connect attempt, whatever the number of
// down slots; the others are tried by later borrows.
TEST(DbPoolReconnect, ABorrowMakesOneConnectAttempt) {
  ErpPool db(3);
  db.pool.reconnectInterval = {};
  db.erp.injectFault(unreachable(-1));
  ConsoleCapture console;
  EXPECT_EQ(db.pool.connect(), -1);
  // faultHits() holds one counter for each injected fault, so the single entry counts the connect
  // attempts made so far.
  EXPECT_EQ(db.erp.faultHits(), std::vector<int64_t>{3});  // start-up tries every slot
  EXPECT_EQ(db.pool.acquire(), nullptr);
  EXPECT_EQ(db.erp.faultHits(), std::vector<int64_t>{4});
  EXPECT_EQ(db.pool.acquire(), nullptr);
  EXPECT_EQ(db.erp.faultHits(), std::vector<int64_t>{5});

  db.erp.clearFaults();
  DbLease lease(db.pool);
  console.stop();
  EXPECT_EQ(slotIndex(db.pool, lease.conn), 0);
  // The server answers again, but one borrow connects one slot; the other two are still down.
  EXPECT_EQ(db.pool.connectedCount(), 1);
}

// Inside a transaction nothing is repeated: the statement and the commit fail, the rows of the
// transaction are gone, and the next borrower works on a fresh connection.
TEST(DbPoolReconnect, TransactionOnALostLinkFailsAndIsNotRepeated) {
  ErpPool db(1);
  db.pool.reconnectInterval = {};
  addPoolTestTable(db.erp);
  ASSERT_EQ(db.pool.connect(), 0);
  erp::Fault lost = lostOn("dbo.tPoolTest");
  // Row 1 goes through inside the transaction and the link breaks on row 2.
  lost.skip = 1;
  db.erp.injectFault(lost);
  ConsoleCapture console;
  {
    DbLease lease(db.pool);
    ASSERT_TRUE(db.pool.beginTransaction(lease.conn));
    ASSERT_TRUE(insertRow(db.pool, lease.conn, 1));
    EXPECT_FALSE(insertRow(db.pool, lease.conn, 2));
    // The link is known to be lost, so this insert fails without being sent and without a
    // reconnect. On a new connection it would be stored outside the transaction that row 1
    // belonged to.
    EXPECT_FALSE(insertRow(db.pool, lease.conn, 3));
    EXPECT_FALSE(db.pool.commit(lease.conn));
  }
  // The first lease has ended, so this borrow finds the lost slot free and reconnects it.
  DbLease next(db.pool);
  console.stop();
  ASSERT_NE(next.conn, nullptr);
  EXPECT_EQ(console.count("WARN ODBC pool: connection 0 to localhost/" + db.erp.database + " lost"), 1)
      << console.dump();
  EXPECT_EQ(console.count("OK ODBC pool: 1 connections"), 1) << console.dump();
  EXPECT_EQ(rowCount(db.erp), "0");
  int inserts = 0;
  for (const erp::JournalEntry& e : db.erp.journal())
    if (e.sql == kInsert) inserts++;
  EXPECT_EQ(inserts, 2);  // row 1, and row 2 once; row 3 never reached the server
  // A full transaction on the new connection shows that no state of the broken one is left.
  ASSERT_TRUE(db.pool.beginTransaction(next.conn));
  ASSERT_TRUE(insertRow(db.pool, next.conn, 4));
  EXPECT_TRUE(db.pool.commit(next.conn));
  EXPECT_EQ(rowCount(db.erp), "1");
}

TEST(DbPoolFailures, MissingHandlesAreReportedAsSuch) {
  DbPool pool;
  // Default-constructed, so it has no handles. execute() names this differently from a null
  // pointer: "prepare failed (no handle)" against "no connection".
  DbConnection unconnected;
  DbRows rows;
  ConsoleCapture console;
  EXPECT_FALSE(pool.execute(nullptr, "SELECT 1", {}, rows));
  EXPECT_FALSE(pool.execute(&unconnected, "SELECT 1", {}, rows));
  EXPECT_FALSE(pool.beginTransaction(&unconnected));
  // Set by hand because beginTransaction() has just refused. Without the flag, commit() would
  // return false silently, as it does when no transaction is open, and never reach the handle
  // check.
  unconnected.inTransaction = 1;
  EXPECT_FALSE(pool.commit(&unconnected));
  // The flag is cleared even when the commit could not be attempted, so the slot does not stay
  // marked as in a transaction.
  EXPECT_EQ(unconnected.inTransaction, 0);
  console.stop();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "WARN ODBC execute: no connection",
                                 "WARN ODBC prepare failed (no handle)",
                                 "WARN ODBC begin failed (no handle)",
                                 "WARN ODBC commit failed (no handle)",
                             }));
}

}  // namespace
