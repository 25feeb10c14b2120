// /v1/productcomposite against the stand-in ERP.

#include <set>
#include <string>

#include "sync/composite_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

// Checks the composite endpoint, which lists one object per component of a bill of materials,
// ordered by the parent article's row version. The fixture stores a small set of composites spread
// over two shops, and versionOf() supplies the parent version that the reply must carry and that
// serves as the paging cursor. A second, parameterized test pages through larger groups with
// several limits. Both rest on one rule: since all components of a parent share one cursor value,
// a page must not end inside a group.
class CompositeListTest : public sync_test::SyncDbTest {
 protected:
  // Composite 1 (three components) in a category of shop 3, composite 2 (one component) in a
  // category of shop 4, and article 3 whose bill-of-materials key is 0 although rows name it.
  void SetUp() override {
    SyncDbTest::SetUp();
    sql("INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (10, 3), (20, 4);"
        "INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES (1, 501), (2, 502), (3, 0);"
        "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (1, 10), (2, 20), (3, 10);"
        "INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES"
        " (501, 1, 11, 1), (501, 1, 12, 2.5), (501, 1, 13, 0.125), (502, 2, 14, 1500), (503, 3, 15, 1);");
  }

  std::string versionOf(int article) const {
    return *erp_.scalar("SELECT bRowversion FROM dbo.tArtikel WHERE kArtikel = " + std::to_string(article));
  }
};

TEST_F(CompositeListTest, ComponentRowsCarryTheirParentsRowVersion) {
  nlohmann::json page = call(handleProductComposite, "").json;
  ASSERT_EQ(page.size(), 4u) << page.dump();
  // Quantities use scientific notation with 15 decimals and a three-digit exponent, so 1 becomes
  // 1.000000000000000e+000.
  EXPECT_EQ(page[0].dump(), R"({"lastChanged":")" + versionOf(1) +
                                R"(","productId":"1","productIdComponent":"11","quantity":"1.000000000000000e+000"})");
  // Collected in a set, since beyond the first row the order of components within one parent is
  // not checked.
  std::set<std::string> quantities;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(page[i]["productId"], "1");
    EXPECT_EQ(page[i]["lastChanged"], versionOf(1));
    quantities.insert(page[i]["quantity"].get<std::string>());
  }
  EXPECT_EQ(quantities, (std::set<std::string>{"1.000000000000000e+000", "2.500000000000000e+000",
                                               "1.250000000000000e-001"}));
  EXPECT_EQ(page[3]["productId"], "2");
  EXPECT_EQ(page[3]["quantity"], "1.500000000000000e+003");
  EXPECT_EQ(page[3]["lastChanged"], versionOf(2));

  // Paging by the parent's row version; a page ends only after its last parent's rows.
  EXPECT_EQ(call(handleProductComposite, "limit=2").json.size(), 3u);
  // With limit=2 the page still holds the three rows of parent 1: if it stopped after two, the
  // next cursor, that parent's version, would skip the third. With limit=4, three rows are not
  // enough, so parent 2 follows and makes four.
  EXPECT_EQ(call(handleProductComposite, "limit=4").json.size(), 4u);
  nlohmann::json after = call(handleProductComposite, "lastChangedCompositeProduct=" + versionOf(1)).json;
  // The cursor is exclusive: parent 1 is left out whole, and the single row of parent 2 remains.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["productIdComponent"], "14");
}

TEST_F(CompositeListTest, ShopFilterLimitsAndFailures) {
  setShop(3, 1);
  EXPECT_EQ(call(handleProductComposite, "").json.size(), 3u);
  setShop(4, 1);
  EXPECT_EQ(call(handleProductComposite, "").json.size(), 1u);
  // The shop filter must be off from here on, as the counts below include both shops' composites
  // and articles without a category link.
  setShop(0, 0);

  EXPECT_EQ(call(handleProductComposite, "limit=0").body, "[]");
  EXPECT_EQ(call(handleProductComposite, "limit=-1").body, "[]");
  EXPECT_EQ(call(handleProductComposite, "limit=abc").json.size(), 4u);

  // The default limit is 100 rows: 105 more composites of one component each.
  std::string articles, rows;
  // Articles 100-204 get the bills 600-704 and one component each from 1000-1104. With the four
  // rows of the fixture that makes 109, so the default limit cuts the list.
  for (int i = 0; i < 105; i++) {
    // The std::string around the separator is needed because two string literals cannot be joined
    // with +.
    articles += std::string(articles.empty() ? "" : ",") + "(" + std::to_string(100 + i) + ", " +
                std::to_string(600 + i) + ")";
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(600 + i) + ", " +
            std::to_string(100 + i) + ", " + std::to_string(1000 + i) + ", 1)";
  }
  sql("INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES " + articles + ";"
      "INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES " + rows + ";");
  // Groups of 3, 1 and then 96 single rows add up to exactly 100, so no group runs past the limit.
  EXPECT_EQ(call(handleProductComposite, "").json.size(), 100u);

  erp_.injectFault({"FROM dbo.tStueckliste s", "execute"});
  sync_test::Reply failed = call(handleProductComposite, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "[]");
}

// Every component row arrives exactly once whatever the limit, also when a page would end inside a
// composite's rows: 13 composites of 10 components each.
class CompositePagingTest : public sync_test::SyncDbTest, public ::testing::WithParamInterface<int> {};

TEST_P(CompositePagingTest, EveryComponentArrivesOnce) {
  const int limit = GetParam();
  std::string articles, rows;
  // Parent 1 gets the components 100-109, parent 13 gets 1300-1309, so each parent/component pair
  // is unique.
  for (int parent = 1; parent <= 13; parent++) {
    articles += std::string(articles.empty() ? "" : ",") + "(" + std::to_string(parent) + ", " +
                std::to_string(500 + parent) + ")";
    for (int c = 0; c < 10; c++)
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(500 + parent) + ", " +
              std::to_string(parent) + ", " + std::to_string(parent * 100 + c) + ", 1)";
  }
  sql("INSERT INTO dbo.tArtikel (kArtikel, kStueckliste) VALUES " + articles + ";"
      "INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl) VALUES " + rows + ";");
  // A multiset keeps repeats, which a plain set would hide.
  std::multiset<std::string> seen;
  std::string cursor = "0";
  for (int pages = 0; pages < 200; pages++) {
    nlohmann::json page =
        call(handleProductComposite, "limit=" + std::to_string(limit) + "&lastChangedCompositeProduct=" + cursor)
            .json;
    ASSERT_TRUE(page.is_array());
    if (page.empty()) break;
    // A page ends at a composite's last component: whole groups of 10.
    EXPECT_GE(page.size(), static_cast<size_t>(limit));
    // Here each limit is below 10, so a page that stopped at its limit would cut a group and fail
    // this check.
    EXPECT_EQ(page.size() % 10, 0u);
    for (const auto& row : page)
      seen.insert(row["productId"].get<std::string>() + "/" + row["productIdComponent"].get<std::string>());
    // This is the version of the last parent on the page; the next page begins with the parent
    // after it.
    cursor = page.back()["lastChanged"].get<std::string>();
  }
  EXPECT_EQ(seen.size(), 130u);
  // 130 rows in total and 130 distinct ones together show that no component is lost or sent twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 130u);
}

INSTANTIATE_TEST_SUITE_P(Limits, CompositePagingTest, ::testing::Values(1, 4, 7));

}  // namespace
