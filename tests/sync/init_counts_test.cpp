// /v1/init against the stand-in ERP: counts that agree with the lists, shop filter, the max order,
// the log lines, a failing count and a database that cannot be reached.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/category_list.h"
#include "sync/composite_list.h"
#include "sync/customer_group_list.h"
#include "sync/deleted_entity_list.h"
#include "sync/init_counts.h"
#include "sync/product_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

using sync_test::ConsoleCapture;

// Checks the counts of the init handler against the list functions themselves: the fixture fills
// the ERP, requests the counts from one cursor, pages each list from the same cursor and expects
// equal numbers. The shop set on the fixture applies to both sides, so it has to be set before
// either is asked. Further tests hold row versions back with an open transaction, read the
// statement journal for bound parameters, and compare console lines. The last ones make one count,
// the connection check or the whole pool fail and look at which zeros and warnings result.
const char* const kZeroCountsLine = "INFO init counts: products=0 categories=0 cg=0 composite=0 deleted=0 "
                                    "max_order=0 root=1 shop=0 subshop=0";
const char* const kAllZeroWarning =
    "WARN init: all counts zero with cursors at 0 \xE2\x80\x94 check DB connectivity and shop/category config";

class InitCountsTest : public sync_test::SyncDbTest {
 protected:
  // Grows over all calls of pagedCount in a test and is not reset between them, so a check against
  // it covers every page read so far.
  int64_t newestListed_ = 0;  // the highest lastChanged that any paged list delivered

  // The root and 12 categories below it (shop 3, except 20 and 21 in shop 4), 30 articles with
  // one rate and one category link each, every fifth a composite with two components, 7 customer
  // groups and 30 deleted entities, inserted interleaved so that cursors cut through every kind.
  void fillErp() {
    std::string batch =
        "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU');"
        "INSERT INTO dbo.tSteuersatz (kSteuerzone, kSteuerklasse, fSteuersatz) VALUES (1, 1, 19);"
        "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (1, 0);"
        "INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES (1, 1, 'Root');"
        "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (1, 3);";
    // Categories 10 to 14 hang below the root and 15 to 21 below category 10, so the counts have
    // to follow the tree over more than one level.
    for (int c = 10; c < 22; c++) {
      std::string k = std::to_string(c);
      batch += "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (" + k + ", " +
               (c < 15 ? "1" : "10") + ");" +
               "INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES (" + k + ", 1, 'C" + k +
               "');" + "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (" + k + ", " +
               (c >= 20 ? "4" : "3") + ");";
    }
    for (int a = 1; a <= 30; a++) {
      std::string k = std::to_string(a);
      // Articles 5, 10, 15, 20, 25 and 30 become composites, with bills of material 505 to 530; 0
      // stands for none.
      std::string bom = a % 5 == 0 ? std::to_string(500 + a) : "0";
      batch += "INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto, kStueckliste) VALUES (" + k + ", 'A" + k +
               "', 2, " + bom + ");" +
               "INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName) VALUES (" + k + ", 1, 'N" + k +
               "');" + "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (" + k + ", " +
               std::to_string(10 + a % 12) + ");";
      if (bom != "0")
        batch += "INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES (" + bom +
                 ", " + k + ", 1, 1), (" + bom + ", " + k + ", 2, 3);";
      if (a % 4 == 0) batch += "INSERT INTO dbo.tKundenGruppe (cName) VALUES ('G" + k + "');";
      batch += "INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES (" + k + ", 1);";
    }
    // The updates give old records new row versions, so row version order no longer matches id
    // order. The image of article 6 belongs to shop 3 and that of article 7 to shop 4, so their
    // effect depends on the active shop.
    batch +=
        "UPDATE dbo.tKategorie SET nSort = 1 WHERE kKategorie IN (12, 17);"
        "UPDATE dbo.tArtikel SET fVKNetto = 3 WHERE kArtikel IN (4, 10);"
        "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'h');"
        "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop) VALUES (6, 1, 3), (7, 1, 4);";
    sql(batch);
  }

  // Walks a list from the cursor to its first empty page, feeding the last cursorKey of each page
  // into the next request. With distinctProducts it returns the number of different productId
  // values instead of rows, because the composite count is about composites: six of them with two
  // components each count as 6.
  template <typename F>
  size_t pagedCount(F page, const char* cursorKey, int64_t cursor, bool distinctProducts = false) {
    std::set<std::string> products;
    size_t total = 0;
    std::string at = std::to_string(cursor);
    // The bound ends the test if a list never runs empty, for example because its cursor does not
    // advance.
    for (int guard = 0; guard < 100; guard++) {
      nlohmann::json items = page(at);
      if (items.empty()) break;
      total += items.size();
      for (const nlohmann::json& item : items) {
        // Items without a productId all add the same empty string; this does no harm, since the
        // set is only used when distinctProducts is set.
        products.insert(item.value("productId", ""));
        newestListed_ = std::max<int64_t>(newestListed_, std::stoll(item[cursorKey].template get<std::string>()));
      }
      at = items.back()[cursorKey].template get<std::string>();
    }
    return distinctProducts ? products.size() : total;
  }

  // Every count of /v1/init from the cursor against paging its list from there, for shop 0 and 3.
  void expectCountsAgreeWithLists(int64_t cursor) {
    // The root adds one only while its row version lies above the cursor. From cursor 0 without a
    // shop that is 12 listed categories plus 1, so 13; from the root's own version it adds
    // nothing.
    int64_t rootVersion = std::stoll(*erp_.scalar("SELECT bRowversion FROM dbo.tKategorie WHERE kKategorie = 1"));
    for (int32_t shop : {0, 3}) {
      SCOPED_TRACE("shop " + std::to_string(shop) + " cursor " + std::to_string(cursor));
      setShop(shop, 1);
      nlohmann::json counts = init(cursor);
      // The small page sizes (4 here, then 7, 3 and 6) force several requests per list, so the
      // totals also depend on correct resuming. Customer groups take no limit and come in one
      // page.
      size_t categories = pagedCount([this](const std::string& at) { return listCategories(db_.pool, db_.shop.kShop, std::stoll(at), 4); },
                                     "lastChanged", cursor);
      // The count includes the root itself; the list never does.
      EXPECT_EQ(counts["category_count"], std::to_string(categories + (rootVersion > cursor ? 1 : 0)));
      EXPECT_EQ(counts["product_count"],
                std::to_string(pagedCount([this](const std::string& at) { return listProducts(std::stoll(at), 7); },
                                          "lastChanged", cursor)));
      EXPECT_EQ(counts["compositeProduct_count"],
                std::to_string(pagedCount(
                    [this](const std::string& at) { return listCompositeProducts(db_.pool, db_.shop.kShop, std::stoll(at), 3); }, "lastChanged",
                    cursor, true)));
      EXPECT_EQ(counts["customerGroup_count"],
                std::to_string(pagedCount([this](const std::string& at) { return listCustomerGroups(db_.pool, std::stoll(at)); },
                                          "lastChanged", cursor)));
      EXPECT_EQ(counts["deletedEntity_count"],
                std::to_string(pagedCount(
                    [this](const std::string& at) { return listDeletedEntities(db_.pool, std::stoll(at), 6); }, "lastChanged",
                    cursor)));
    }
  }

  // Sends the same cursor for all five kinds, so one number decides what is new everywhere.
  nlohmann::json init(int64_t cursor) {
    std::string c = std::to_string(cursor);
    return call(handleInit, "lastChangedProduct=" + c + "&lastChangedCategory=" + c + "&lastChangedCustomerGroup=" +
                                c + "&lastChangedCompositeProduct=" + c + "&lastChangedDeletedEntity=" + c)
        .json;
  }
};

TEST_F(InitCountsTest, CountsAgreeWithPagingTheLists) {
  fillErp();
  int64_t rootVersion = std::stoll(*erp_.scalar("SELECT bRowversion FROM dbo.tKategorie WHERE kKategorie = 1"));
  int64_t newest = lastRowVersion();
  // The cursors include both borders: rootVersion excludes exactly the root, and newest leaves
  // nothing to count or list.
  for (int64_t cursor : {int64_t{0}, rootVersion, rootVersion + 40, newest - 30, newest})
    expectCountsAgreeWithLists(cursor);
  // The fixture really is filtered by the shop and cut by the cursors.
  setShop(0, 0);
  nlohmann::json all = init(0);
  EXPECT_EQ(all["category_count"], "13");
  EXPECT_EQ(all["product_count"], "30");
  EXPECT_EQ(all["compositeProduct_count"], "6");
  EXPECT_EQ(all["customerGroup_count"], "7");
  EXPECT_EQ(all["deletedEntity_count"], "30");
  setShop(3, 1);
  nlohmann::json shop3 = init(0);
  EXPECT_EQ(shop3["category_count"], "11");  // the root and 10..19
  // Article a sits in category 10 + a % 12. Articles 10 and 22 land in category 20, 11 and 23 in
  // 21, both of shop 4, so 30 - 4 = 26 remain.
  EXPECT_EQ(shop3["product_count"], "26");
}

// While a transaction that wrote a record of every kind is open, neither its records nor those
// committed after it are counted or listed; once it commits, all are, and counts and lists agree
// throughout.
TEST_F(InitCountsTest, OpenTransactionHoldsBackEveryCountAndList) {
  fillErp();
  const int64_t before = lastRowVersion();
  // Categories 30 and 31 and the categories of articles 5 to 7 and 15 are in shop 3; 5 and 15 are
  // composites.
  auto changes = [](int category, int article, int composite, int deleted) {
    std::string c = std::to_string(category);
    return "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (" + c + ", 1);"
           "INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES (" + c + ", 1, 'C" + c + "');"
           "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (" + c + ", 3);"
           "UPDATE dbo.tArtikel SET fVKNetto = 5 WHERE kArtikel IN (" + std::to_string(article) + ", " +
           std::to_string(composite) + ");"
           "INSERT INTO dbo.tKundenGruppe (cName) VALUES ('G" + c + "');"
           "INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES (" + std::to_string(deleted) + ", 1);";
  };
  // The open transaction has to take its row versions before the next statement commits; only then
  // do committed changes lie above uncommitted ones.
  const int64_t held = erp_.reserveRowversion(changes(30, 6, 5, 90));
  sql(changes(31, 7, 15, 91));
  // One category, two articles, one group and one deleted entity take a row version each. The open
  // transaction thus owns held to held + 4, the committed one held + 5 to held + 9.
  ASSERT_EQ(lastRowVersion(), held + 9);  // five row versions each

  for (int64_t cursor : {int64_t{0}, before}) expectCountsAgreeWithLists(cursor);
  // This has to run before the release: later paging raises the maximum past held. It shows that
  // the committed changes above the open transaction were not delivered either.
  EXPECT_LT(newestListed_, held);
  setShop(3, 1);
  nlohmann::json counts = init(before);
  for (const char* key : {"category_count", "product_count", "compositeProduct_count", "customerGroup_count",
                          "deletedEntity_count"})
    EXPECT_EQ(counts[key], "0") << key;

  erp_.releaseRowversion(held);
  // Starting from held itself skips the first change of the released transaction, because a cursor
  // excludes its own row version.
  for (int64_t cursor : {int64_t{0}, before, held}) expectCountsAgreeWithLists(cursor);
  EXPECT_EQ(newestListed_, lastRowVersion());
  counts = init(before);
  EXPECT_EQ(counts["category_count"], "2");
  // Articles 5, 6, 7 and 15 were changed; 5 and 15 also make up the composite count below.
  EXPECT_EQ(counts["product_count"], "4");
  EXPECT_EQ(counts["compositeProduct_count"], "2");
  EXPECT_EQ(counts["customerGroup_count"], "2");
  EXPECT_EQ(counts["deletedEntity_count"], "2");
}

TEST_F(InitCountsTest, ReplyHasTenStringsAndTheMaxOrderOfTheSubshop) {
  // Subshop 2 has orders 17 and 9, so its maximum is 17. The higher 40 belongs to subshop 3 and
  // must not show up.
  sql("INSERT INTO Pos.tAuftragMapping (kPosAuftrag, kShopSubShop, kAuftrag) VALUES (17, 2, 1), (40, 3, 2), (9, 2, 3);");
  setShop(3, 2);
  sync_test::Reply reply = call(handleInit, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"category_count":"0","compositeProduct_count":"0","configurationGroup_count":"0",)"
            R"("configurationItem_count":"0","customerGroup_count":"0","customer_count":"0",)"
            R"("deletedEntity_count":"0","max_orderId_count":"17","product_count":"0","version":"1.10.12.0"})");

  // Subshop 0 skips the order lookup altogether, and the reply still carries 0. The journal is
  // cleared first so that it holds the statements of this one call.
  setShop(3, 0);
  erp_.clearJournal();
  EXPECT_EQ(call(handleInit, "").json["max_orderId_count"], "0");
  EXPECT_TRUE(executed("Pos.tAuftragMapping").empty());
  EXPECT_EQ(executed("SELECT").size(), 6u);  // the check and five counts
}

TEST_F(InitCountsTest, InfoLineAndTheAllZeroWarning) {
  struct Case {
    const char* query;
    bool warning;
  };
  // Only the product and category cursors decide about the warning here. abc and 0x read as 0 and
  // keep it, 5 and -3 are not 0 and suppress it, while the deleted entity and customer group
  // cursors make no difference.
  for (const Case& c : {Case{"", true}, Case{"lastChangedProduct=abc&lastChangedCategory=0x", true},
                        Case{"lastChangedProduct=5", false}, Case{"lastChangedCategory=-3", false},
                        Case{"lastChangedDeletedEntity=8&lastChangedCustomerGroup=1", true}}) {
    ConsoleCapture console;
    call(handleInit, c.query);
    console.stop();
    EXPECT_EQ(console.count("INFO init counts:"), 1) << c.query << "\n" << console.dump();
    EXPECT_EQ(console.count(kAllZeroWarning), c.warning ? 1 : 0) << c.query << "\n" << console.dump();
  }
  ConsoleCapture console;
  call(handleInit, "");
  console.stop();
  // Comparing the whole list also fixes the order, info line before warning, and rules out any
  // further line.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{kZeroCountsLine, kAllZeroWarning}));

  // Any of the three counts above zero silences it.
  sql("INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES (1, 1);");
  ConsoleCapture after;
  call(handleInit, "");
  after.stop();
  EXPECT_EQ(after.count("WARN"), 0) << after.dump();
}

TEST_F(InitCountsTest, RootSettingAndCursorsReachTheStatements) {
  struct Case {
    const char* root;  // nullptr: unset
    int64_t expected;
  };
  // Leading blanks and trailing text are tolerated, so "  7" and "7x" give 7, and a negative
  // number is kept. Unset, empty, non-numeric and too large for 32 bits all fall back to 1.
  for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"abc", 1}, Case{"  7", 7}, Case{"7x", 7},
                        Case{"99999999999", 1}, Case{"-4", -4}}) {
    sync_test::EnvGuard env;
    env.set("ROOT_CATEGORY_ID", c.root ? std::optional<std::string>(c.root) : std::nullopt);
    erp_.clearJournal();
    call(handleInit, "lastChangedProduct=12abc&lastChangedCategory=-9&lastChangedCompositeProduct=x");
    std::vector<erp::JournalEntry> tree = executed("WITH CategoryTree");
    // Two statements walk the category tree, the product count first and the category count
    // second. Both bind the root at index 0 and their cursor at index 3: 12abc arrives as 12, and
    // -9 unchanged.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].params.at(0).i, c.expected) << (c.root ? c.root : "unset");
    EXPECT_EQ(tree[0].params.at(3).i, 12);
    EXPECT_EQ(tree[1].params.at(0).i, c.expected);
    EXPECT_EQ(tree[1].params.at(3).i, -9);
    EXPECT_EQ(executed("tStueckliste").at(0).params.at(2).i, 0);
  }
}

TEST_F(InitCountsTest, OneFailingCountIsZeroAndTheOthersStand) {
  fillErp();
  // The fault is matched by statement text, so the other counts run undisturbed. In the reply the
  // failed count looks like a real zero; only the warning tells them apart.
  erp_.injectFault({"FROM dbo.tKundenGruppe WHERE", "execute"});
  ConsoleCapture console;
  nlohmann::json counts = call(handleInit, "").json;
  console.stop();
  EXPECT_EQ(counts["customerGroup_count"], "0");
  EXPECT_EQ(counts["product_count"], "30");
  EXPECT_EQ(counts["deletedEntity_count"], "30");
  EXPECT_EQ(console.count("WARN ODBC scalar query failed"), 1) << console.dump();
  EXPECT_EQ(console.count("INFO init counts: products=30 categories=13 cg=0 composite=6 deleted=30"), 1)
      << console.dump();
}

TEST_F(InitCountsTest, DatabaseDownGivesZeroCountsAfterOneCheck) {
  fillErp();
  setShop(3, 2);
  // The articles and groups stay in place, so zeros in the reply come from the failed check and
  // not from empty tables.
  db_.pool.shutdown();
  ConsoleCapture console;
  sync_test::Reply reply = call(handleInit, "");
  console.stop();
  EXPECT_EQ(reply.status, 200);
  for (auto it = reply.json.begin(); it != reply.json.end(); ++it)
    EXPECT_EQ(it.value(), it.key() == "version" ? "1.10.12.0" : "0") << it.key();
  // The loop above would also pass on an empty object, so the number of keys is checked
  // separately.
  EXPECT_EQ(reply.json.size(), 10u);
  EXPECT_EQ(console.count("WARN init: DB connection check failed, returning zero counts"), 1) << console.dump();
  // A single pool warning shows that no count was attempted after the check failed.
  EXPECT_EQ(console.count("WARN ODBC execute: pool exhausted"), 1) << console.dump();
  EXPECT_EQ(console.count("INFO"), 0) << console.dump();

  // A check that fails on a connected pool behaves the same.
  ASSERT_EQ(db_.pool.connect(), 0);
  // Here the pool is connected and just the check statement fails. The journal must then hold no
  // COUNT statement.
  erp_.injectFault({"SELECT 1", "prepare"});
  erp_.clearJournal();
  EXPECT_EQ(call(handleInit, "").json["product_count"], "0");
  EXPECT_TRUE(executed("COUNT").empty());
}

}  // namespace
