// /v1/category against the stand-in ERP: paging over the tree, filters, image links, failures.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/category_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

using sync_test::ConsoleCapture;

// Checks the category endpoint by writing small category trees into the ERP database and calling
// the handler with query strings. addCategory() stores a category with its name and shop link,
// pageAll() walks the list as a client does, sending the last lastChanged back as the next cursor,
// and idsOf() reduces a page to its ids where order doesn't matter. The trees hang below category
// 1, the root when no other is configured, which is itself not listed. Row versions grow with each
// write, so the order of inserts and updates in a test decides the order of the reply.
class CategoryListTest : public sync_test::SyncDbTest {
 protected:
  // An active category named in language 1 and linked to shop 3.
  void addCategory(int id, int parent, const std::string& extra = "") {
    // The extra SQL runs in the same batch after the three inserts, so it can change or delete the
    // rows just written, for instance to make the category inactive.
    sql("INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie, nSort) VALUES (" + std::to_string(id) +
        ", " + std::to_string(parent) + ", " + std::to_string(id % 5) + ");" +
        "INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES (" + std::to_string(id) +
        ", 1, 'Category " + std::to_string(id) + "');" +
        "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (" + std::to_string(id) + ", 3);" + extra);
  }

  int64_t rowVersionOf(int id) const {
    return std::stoll(*erp_.scalar("SELECT bRowversion FROM dbo.tKategorie WHERE kKategorie = " +
                                   std::to_string(id)));
  }

  // Pages through the whole list with the given limit, sending back the last lastChanged.
  std::vector<nlohmann::json> pageAll(int limit, int* pages) {
    std::vector<nlohmann::json> all;
    std::string cursor = "0";
    // The break comes before the increment, so *pages counts the non-empty pages. The bound of 200
    // ends the loop even if the cursor stops moving forward.
    for (*pages = 0; *pages < 200; ++*pages) {
      sync_test::Reply reply =
          call(handleCategory, "lastChangedCategory=" + cursor + "&limit=" + std::to_string(limit));
      EXPECT_EQ(reply.status, 200);
      if (!reply.json.is_array() || reply.json.empty()) break;
      EXPECT_LE(reply.json.size(), static_cast<size_t>(limit));
      for (const nlohmann::json& c : reply.json) all.push_back(c);
      // The cursor is exclusive: the next page starts after this row version, so the last category
      // is not sent again.
      cursor = reply.json.back()["lastChanged"].get<std::string>();
    }
    return all;
  }

  // The set drops order and repeats, so a test that cares about either must look at the page
  // itself.
  std::set<std::string> idsOf(const nlohmann::json& page) {
    std::set<std::string> ids;
    for (const nlohmann::json& c : page) ids.insert(c["_id"].get<std::string>());
    return ids;
  }
};

TEST_F(CategoryListTest, PagingYieldsEveryDescendantOnceInRowVersionOrder) {
  addCategory(1, 0);  // the root, changed like any other
  // 60 descendants over four levels, inserted out of id order; parents may come after children.
  std::map<int, int> parentOf;
  for (int i = 0; i < 60; i++) {
    // 37 and 60 share no factor, so the ids 100 to 159 come up once each in scattered order: 100,
    // 137, 114 and so on.
    int id = 100 + (i * 37) % 60;
    // Ids 100-109 hang below the root, 110-129 below 100-109, 130-149 below 110-129 and 150-159
    // below 140-149. For example 137 gets 110 + 17 = 127, which is inserted later than 137 itself,
    // and 127 gets 107.
    int parent = id < 110 ? 1 : id < 130 ? 100 + id % 10 : id < 150 ? 110 + id % 20 : 130 + id % 20;
    parentOf[id] = parent;
    addCategory(id, parent);
  }
  // Category 999 does not exist, so 900 cannot be reached from the root although it has a name and
  // a shop link.
  addCategory(900, 999);  // outside the tree
  // Later changes move some categories to the end of the row-version order.
  sql("UPDATE dbo.tKategorie SET nSort = 9 WHERE kKategorie IN (101, 147, 120);");

  int pages = 0;
  std::vector<nlohmann::json> all = pageAll(7, &pages);
  // The tenth request returns an empty page, which ends the walk without being counted.
  EXPECT_EQ(pages, 9);  // 60 = 8 full pages and one of 4

  std::map<std::string, int> seen;
  long long previous = 0;
  for (const nlohmann::json& c : all) {
    std::string id = c["_id"].get<std::string>();
    seen[id]++;
    long long changed = std::stoll(c["lastChanged"].get<std::string>());
    // Strictly greater, also across page borders, so a repeated category or a step backwards fails
    // here.
    EXPECT_GT(changed, previous) << id;
    previous = changed;
    // An id missing from the map would yield parent 0 and expect pid "0", so this check alone does
    // not catch strays; the checks on seen below do.
    int parent = parentOf[std::stoi(id)];
    EXPECT_EQ(c["pid"], parent == 1 ? "0" : std::to_string(parent)) << id;
    EXPECT_EQ(c["name"], "Category " + id);
  }
  EXPECT_EQ(seen.size(), 60u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(seen.count("1"), 0u);
  EXPECT_EQ(seen.count("900"), 0u);
  // The UPDATE gave 101, 120 and 147 new versions. The test expects them in id order, not in the
  // order of the IN list, so 147 comes last.
  EXPECT_EQ(all.back()["_id"], "147");  // among the last changed

  // Without parameters: cursor 0 and limit 20.
  sync_test::Reply first = call(handleCategory, "");
  ASSERT_EQ(first.json.size(), 20u);
  // The two requests may fall into different seconds of the reply's time stamp.
  auto withoutTimes = [](nlohmann::json c) {
    c.erase("created_at");
    c.erase("updated_at");
    return c;
  };
  EXPECT_EQ(withoutTimes(first.json[0]), withoutTimes(all[0]));
}

TEST_F(CategoryListTest, ConfiguredRootAndItsOwnChildren) {
  addCategory(1, 0);
  addCategory(10, 1);
  addCategory(20, 10);
  addCategory(30, 20);
  {
    sync_test::EnvGuard env;
    env.set("ROOT_CATEGORY_ID", "10");
    nlohmann::json page = call(handleCategory, "").json;
    // With root 10 the page holds 20, whose parent is the root and so becomes "0", and 30, which
    // keeps its real parent. Category 10 itself drops out.
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["_id"], "20");
    EXPECT_EQ(page[0]["pid"], "0");
    EXPECT_EQ(page[1]["pid"], "20");
  }
  // Text without a number, an empty value and a number beyond 32 bits all fall back to root 1, so
  // 10 is listed again.
  for (const char* root : {"abc", "", "99999999999"}) {
    sync_test::EnvGuard env;
    env.set("ROOT_CATEGORY_ID", root);
    EXPECT_EQ(idsOf(call(handleCategory, "").json), (std::set<std::string>{"10", "20", "30"})) << root;
  }
}

TEST_F(CategoryListTest, InactiveUnnamedAndForeignShopCategoriesAreLeftOut) {
  addCategory(1, 0);
  addCategory(10, 1);                                                               // listed
  addCategory(11, 1, "UPDATE dbo.tKategorie SET cAktiv = 'N' WHERE kKategorie = 11;");  // inactive
  // The name now exists in language 2 only, which hides 12 until LANGUAGE_ID asks for that
  // language.
  addCategory(12, 1, "UPDATE dbo.tKategorieSprache SET kSprache = 2 WHERE kKategorie = 12;");
  addCategory(13, 1, "UPDATE dbo.tKategorieShop SET kShop = 4 WHERE kKategorie = 13;");
  addCategory(14, 1, "DELETE FROM dbo.tKategorieShop WHERE kKategorie = 14;");

  setShop(3, 1);
  EXPECT_EQ(idsOf(call(handleCategory, "").json), (std::set<std::string>{"10"}));
  setShop(0, 0);  // no active shop: the shop filter is off
  // 13 (another shop) and 14 (no shop link) come back, while 11 and 12 stay out: the active flag
  // and the language are checked without a shop too.
  EXPECT_EQ(idsOf(call(handleCategory, "").json), (std::set<std::string>{"10", "13", "14"}));

  sync_test::EnvGuard env;
  env.set("LANGUAGE_ID", "2");
  EXPECT_EQ(idsOf(call(handleCategory, "").json), (std::set<std::string>{"12"}));
}

TEST_F(CategoryListTest, ImageLinksGiveOneObjectEach) {
  addCategory(1, 0);
  addCategory(10, 1);
  addCategory(11, 1);
  sql("INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'hash-a'), (2, 'hash-b');"
      "INSERT INTO dbo.tKategoriebildPlattform (kKategorie, kBild) VALUES (11, 1), (11, 2);");
  nlohmann::json page = call(handleCategory, "").json;
  // One object for 10, which has no image, and two for 11, one per linked image.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_TRUE(page[0]["imghash"].is_null());
  EXPECT_TRUE(page[0]["imgsrc"].is_null());
  EXPECT_EQ(page[1]["_id"], "11");
  EXPECT_EQ(page[2]["_id"], "11");
  EXPECT_EQ(page[1]["lastChanged"], page[2]["lastChanged"]);
  // Both objects of 11 share one row version, so the test does not rely on which image comes
  // first.
  EXPECT_EQ((std::set<std::string>{page[1]["imghash"], page[2]["imghash"]}),
            (std::set<std::string>{"hash-a", "hash-b"}));
  EXPECT_EQ(page[1]["imgsrc"], page[1]["imghash"]);
  for (const nlohmann::json& c : page) {
    EXPECT_EQ(c["created_at"], page[0]["created_at"]);
    EXPECT_EQ(c["updated_at"], page[0]["created_at"]);
  }
}

TEST_F(CategoryListTest, FailuresAnswerAnEmptyArray) {
  addCategory(1, 0);
  for (int id = 10; id < 15; id++) addCategory(id, 1);

  struct Case {
    const char* query;
    size_t size;
  };
  for (const Case& c : {Case{"limit=0", 0}, Case{"limit=-1", 0}, Case{"limit=abc", 5},
                        Case{"lastChangedCategory=zz&limit=2", 2}}) {
    sync_test::Reply reply = call(handleCategory, c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    ASSERT_TRUE(reply.json.is_array()) << c.query << ": " << reply.body;
    EXPECT_EQ(reply.json.size(), c.size) << c.query;
  }
  EXPECT_FALSE(executed("SELECT TOP (?) WITH TIES k.kKategorie").empty());

  erp_.injectFault({"FROM dbo.tKategorie k", "execute"});
  sync_test::Reply failed = call(handleCategory, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "[]");
  erp_.clearFaults();

  // Rows fetched before a fetch error are listed.
  erp_.injectFault({"FROM dbo.tKategorie k", "fetch", 2});
  EXPECT_EQ(call(handleCategory, "").json.size(), 2u);
}

TEST_F(CategoryListTest, CycleInTheParentLinksEndsInAnEmptyPage) {
  // Walking down from 1 reaches 60 and then 1 again, so the descent has no natural end. The test
  // expects the statement to fail with a logged warning and the client to get a normal empty page.
  addCategory(1, 60);  // the root hangs below its own child
  addCategory(60, 1);
  ConsoleCapture console;
  sync_test::Reply reply = call(handleCategory, "");
  console.stop();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
  EXPECT_GE(console.count("WARN ODBC execute:"), 1) << console.dump();
}

TEST_F(CategoryListTest, NameWithInvalidUtf8IsDeliveredWithReplacement) {
  addCategory(1, 0);
  // C3 opens a two-byte UTF-8 sequence, but the "x" after it is no continuation byte. nlohmann's
  // dump() throws on such text by default, so the reply depends on the bad byte being replaced.
  addCategory(10, 1, "UPDATE dbo.tKategorieSprache SET cName = CAST(X'4B61C3' AS TEXT) || 'x' WHERE kKategorie = 10;");
  sync_test::Reply reply = call(handleCategory, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.sent);
  ASSERT_TRUE(reply.json.is_array()) << reply.body;
  ASSERT_EQ(reply.json.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8; it replaces the stray byte alone, and the "x" after it survives.
  EXPECT_EQ(reply.json[0]["name"], "Ka\xEF\xBF\xBDx");
}

}  // namespace
