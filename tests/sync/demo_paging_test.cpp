// Paging the product and category lists of the demo ERP, enriched with rows that share one row
// version (an article whose tax class has several rates in the zone, a category with several image
// links), delivers every row exactly once whatever the limit.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store.h"
#include "sync/category_list.h"
#include "sync/product_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

// A second zone of the same name and second and third rates give class 1 two rates and class 2
// three; categories 3 and 8 get three and two image links; four articles an image of the shop.
const char* const kSharedRowVersions =
    "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName, kFirma) VALUES (3, 'Zone-EU', 1);"
    "INSERT INTO dbo.tSteuersatz (kSteuersatz, kSteuerzone, kSteuerklasse, fSteuersatz, nPrio) VALUES"
    " (5, 3, 1, 16.0, 1), (6, 1, 2, 5.0, 1), (7, 3, 2, 10.0, 0);"
    "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'h1'), (2, 'h2'), (3, 'h3'), (4, 'h4');"
    "INSERT INTO dbo.tKategoriebildPlattform (kKategorie, kBild, kPlattform, kShop, nNr) VALUES"
    " (3, 1, 1, 1, 1), (3, 2, 1, 1, 2), (3, 3, 1, 1, 3), (8, 1, 1, 1, 1), (8, 4, 1, 1, 2), (11, 2, 1, 1, 1);"
    "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kPlattform, kShop, nNr) VALUES"
    " (27, 1, 1, 1, 1), (29, 2, 1, 1, 1), (19, 4, 1, 1, 1), (19, 3, 1, 1, 2);";

class DemoPagingTest : public sync_test::SyncDbTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    SyncDbTest::SetUp();
    std::string demo;
    ASSERT_TRUE(erp::readFile(POS_ERP_DEMO_SQL, demo));
    sql(demo + kSharedRowVersions);
    setShop(1, 1);
  }
};

using Page = std::function<nlohmann::json(int64_t cursor, int32_t limit)>;

// Every row of one page of any size, with the time stamps that differ between requests left out,
// counted per row; and the number of rows that share a lastChanged with another.
struct Rows {
  std::map<std::string, int> count;
  size_t tied = 0;
};

Rows rowsOf(const std::vector<nlohmann::json>& rows) {
  Rows out;
  std::map<std::string, int> perVersion;
  for (nlohmann::json row : rows) {
    perVersion[row["lastChanged"].get<std::string>()]++;
    row.erase("created_at");
    row.erase("updated_at");
    out.count[row.dump()]++;
  }
  for (const auto& [version, n] : perVersion)
    if (n > 1) out.tied += n;
  return out;
}

// Pages through the list with the limit, sending back the last lastChanged of each page.
std::vector<nlohmann::json> pageAll(Page page, int limit) {
  std::vector<nlohmann::json> all;
  std::string last = "0";
  size_t shortPages = 0;
  for (int pages = 0; pages < 500; pages++) {
    nlohmann::json items = page(std::stoll(last), limit);
    if (items.empty()) break;
    // Only the last page holds fewer rows than the limit; a page may hold more, up to the last row
    // of its last row version, and the next one starts after that.
    EXPECT_EQ(shortPages, 0u);
    if (items.size() < static_cast<size_t>(limit)) shortPages++;
    EXPECT_GT(std::stoll(items.front()["lastChanged"].get<std::string>()), std::stoll(last));
    for (const nlohmann::json& item : items) all.push_back(item);
    last = items.back()["lastChanged"].get<std::string>();
  }
  return all;
}

TEST_P(DemoPagingTest, EveryRowArrivesOnce) {
  const int limit = GetParam();
  struct List {
    const char* name;
    Page page;
    size_t minTied;
  };
  Page products = [this](int64_t cursor, int32_t limit) { return listProducts(cursor, limit); };
  Page categories = [this](int64_t cursor, int32_t limit) {
    return listCategories(db_.pool, db_.shop.kShop, cursor, limit);
  };
  for (const List& list : {List{"products", products, 40}, List{"categories", categories, 5}}) {
    SCOPED_TRACE(list.name);
    nlohmann::json whole = list.page(0, 1000);
    std::vector<nlohmann::json> wholeRows(whole.begin(), whole.end());
    Rows expected = rowsOf(wholeRows);
    ASSERT_GE(expected.tied, list.minTied);  // the fixture really has rows that share a row version
    std::vector<nlohmann::json> paged = pageAll(list.page, limit);
    EXPECT_EQ(paged.size(), wholeRows.size());
    EXPECT_EQ(rowsOf(paged).count, expected.count);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, DemoPagingTest, ::testing::Values(1, 4, 7));

}  // namespace
