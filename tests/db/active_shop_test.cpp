// The active shop and the customer-group ids, read through a pool of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.h"
#include "db/active_shop.h"
#include "db/pool.h"
#include "erp_pool.h"

using namespace pos;

namespace {

const char* const kShopStatement = "dbo.tShopSubshop";
const char* const kGroupStatement = "FROM dbo.tKundenGruppe";

// A pool connected to a fresh ERP for one test, and an empty id cache.
struct ShopDb : ErpPool {
  // Initialized after the ErpPool base, whose constructor has already put the ERP's settings into
  // the environment that connect() needs. The result is kept in a field because ASSERT_TRUE cannot
  // be used in a constructor; tests assert it before anything else.
  bool connected = pool.connect() == 0;
  CustomerGroupIds groups;

  // Only statements sent through the pool count. The text of erp.exec stays out: "DELETE FROM
  // dbo.tKundenGruppe" below contains kGroupStatement, yet the count does not move.
  int statementsMatching(const std::string& text) const {
    int n = 0;
    for (const erp::JournalEntry& e : erp.journal())
      if (e.sql.find(text) != std::string::npos) n++;
    return n;
  }
};

TEST(LoadActiveShop, TakesTheFirstUnblockedShop) {
  struct Case {
    const char* name;
    const char* rows;  // VALUES of (kShopSubshop, kShop, nGesperrt), or "" for an empty table
    bool result;
    int32_t shop, subshop;
    std::string line;  // "" when the load fails
  };
  // Three outcomes are told apart. An unblocked row with a usable kShop succeeds. An unblocked row
  // whose kShop gives no 32-bit number still sets kShopSubshop and logs the INFO line, but kShop
  // becomes 0 and the load returns false. With no unblocked row the preset 11 and 22 stay. In
  // "lowest shop id", kShop 2 is blocked and 9 was inserted first, so 4 wins.
  const std::vector<Case> cases = {
      {"blocked one skipped", "(1, 3, 1), (2, 5, 0)", true, 5, 2, "INFO Active shop: kShop=5 kShopSubshop=2"},
      {"lowest shop id", "(7, 9, 0), (6, 4, 0), (8, 2, 1)", true, 4, 6, "INFO Active shop: kShop=4 kShopSubshop=6"},
      {"null shop", "(4, NULL, 0)", false, 0, 4, "INFO Active shop: kShop=0 kShopSubshop=4"},
      {"text shop", "(4, 'abc', 0)", false, 0, 4, "INFO Active shop: kShop=0 kShopSubshop=4"},
      {"text with digits", "(4, ' 12x', 0)", true, 12, 4, "INFO Active shop: kShop=12 kShopSubshop=4"},
      {"beyond 32 bits", "(4, 99999999999, 0)", false, 0, 4, "INFO Active shop: kShop=0 kShopSubshop=4"},
      {"all blocked", "(1, 3, 1), (2, 5, 1)", false, 11, 22, ""},
      {"empty table", "", false, 11, 22, ""},
  };
  for (const Case& c : cases) {
    ShopDb db;
    ASSERT_TRUE(db.connected);
    // With no rows the INSERT is left out, since VALUES without a list is not valid SQL.
    if (*c.rows)
      db.erp.exec(std::string("INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, nGesperrt) VALUES ") + c.rows);
    ActiveShop shop{11, 22};  // a failed load keeps what was there
    ConsoleCapture console;
    EXPECT_EQ(loadActiveShop(db.pool, shop), c.result) << c.name;
    console.stop();
    EXPECT_EQ(shop.kShop, c.shop) << c.name;
    EXPECT_EQ(shop.kShopSubshop, c.subshop) << c.name;
    std::vector<std::string> expected{c.line.empty() ? "WARN failed to load active shop from dbo.tShopSubshop" : c.line};
    EXPECT_EQ(console.lines(), expected) << c.name;
  }
}

TEST(LoadActiveShop, FailedStatementLeavesTheShopUnknown) {
  ShopDb db;
  ASSERT_TRUE(db.connected);
  db.erp.exec("INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, nGesperrt) VALUES (2, 5, 0)");
  erp::Fault fault;
  fault.match = kShopStatement;
  // The statement fails when it is executed, so the driver's diagnostic comes first and the
  // loader's own warning second.
  fault.stage = "execute";
  db.erp.injectFault(fault);
  ConsoleCapture console;
  ActiveShop shop;
  EXPECT_FALSE(loadActiveShop(db.pool, shop));
  console.stop();
  EXPECT_EQ(shop.kShop, 0);
  EXPECT_EQ(shop.kShopSubshop, 0);
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u) << console.dump();
  // rfind with position 0 tests for a prefix, which leaves the end of the driver's message open.
  EXPECT_EQ(lines[0].rfind("WARN ODBC execute: HY000 - injected fault", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WARN failed to load active shop from dbo.tShopSubshop");
}

TEST(LoadCustomerGroupIds, FailedLoadIsRetriedThenCached) {
  ShopDb db;
  ASSERT_TRUE(db.connected);
  db.erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (7, 'c'), (1, 'a'), (2, 'b')");
  erp::Fault fault;
  fault.match = kGroupStatement;
  fault.stage = "prepare";
  // One failure only: the first load fails at prepare and the second goes through.
  fault.times = 1;
  db.erp.injectFault(fault);

  ConsoleCapture console;
  EXPECT_TRUE(loadCustomerGroupIds(db.pool, db.groups).empty());
  console.stop();
  EXPECT_EQ(console.count("WARN failed to load customer group ids"), 1) << console.dump();

  EXPECT_EQ(loadCustomerGroupIds(db.pool, db.groups), (std::vector<int64_t>{1, 2, 7}));
  int statements = db.statementsMatching(kGroupStatement);
  // Makes the cache visible: the table now holds 1 and 7, so an answer of 1, 2, 7 can only come
  // from db.groups.
  db.erp.exec("DELETE FROM dbo.tKundenGruppe WHERE kKundenGruppe = 2");
  EXPECT_EQ(loadCustomerGroupIds(db.pool, db.groups), (std::vector<int64_t>{1, 2, 7}));
  EXPECT_EQ(db.statementsMatching(kGroupStatement), statements);
  // The ids are cached in the record they were loaded into, not for the process.
  CustomerGroupIds other;
  EXPECT_EQ(loadCustomerGroupIds(db.pool, other), (std::vector<int64_t>{1, 7}));
  EXPECT_EQ(db.statementsMatching(kGroupStatement), statements + 1);
}

TEST(LoadCustomerGroupIds, EmptyTableCountsAsLoaded) {
  ShopDb db;
  ASSERT_TRUE(db.connected);
  ConsoleCapture console;
  EXPECT_TRUE(loadCustomerGroupIds(db.pool, db.groups).empty());
  console.stop();
  EXPECT_EQ(console.lines().size(), 0u) << console.dump();
  db.erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (3, 'x')");
  // Group 3 stays unseen because the empty result was cached as a completed load; the single
  // journaled statement confirms it.
  EXPECT_TRUE(loadCustomerGroupIds(db.pool, db.groups).empty());
  EXPECT_EQ(db.statementsMatching(kGroupStatement), 1);
}

TEST(LoadCustomerGroupIds, RowWithoutANumberFailsTheWholeLoad) {
  ShopDb db;
  ASSERT_TRUE(db.connected);
  // A table of our own shape, so that ids that are not numbers can exist.
  db.erp.exec("DROP TABLE dbo.tKundenGruppe; CREATE TABLE dbo.tKundenGruppe (kKundenGruppe)");
  db.erp.exec("INSERT INTO dbo.tKundenGruppe VALUES (1), (NULL)");
  // Each change runs after the check, so the loop sees NULL and then 'x', and the load after the
  // loop sees the number that is too big for 64 bits.
  for (const char* fix : {"UPDATE dbo.tKundenGruppe SET kKundenGruppe = 'x' WHERE kKundenGruppe IS NULL",
                          "UPDATE dbo.tKundenGruppe SET kKundenGruppe = '99999999999999999999' WHERE kKundenGruppe = 'x'"}) {
    ConsoleCapture console;
    EXPECT_TRUE(loadCustomerGroupIds(db.pool, db.groups).empty());
    console.stop();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"WARN failed to load customer group ids"});
    db.erp.exec(fix);
  }
  ConsoleCapture console;
  EXPECT_TRUE(loadCustomerGroupIds(db.pool, db.groups).empty());
  console.stop();
  EXPECT_EQ(console.count("WARN failed to load customer group ids"), 1);
  db.erp.exec("UPDATE dbo.tKundenGruppe SET kKundenGruppe = ' 5' WHERE kKundenGruppe <> 1");
  EXPECT_EQ(loadCustomerGroupIds(db.pool, db.groups), (std::vector<int64_t>{1, 5}));
  // Three failed loads and the successful one: a failure is not cached, so each call sent its own
  // statement.
  EXPECT_EQ(db.statementsMatching(kGroupStatement), 4);
}

}  // namespace
