// /v1/product against the stand-in ERP: paging, prices in the tax zone, image row versions,
// shop filter, the product object from real rows, failures.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/init_counts.h"
#include "sync/product_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

using sync_test::ConsoleCapture;

// Drives the product handler over a small ERP and checks the listed articles, their order and
// their fields. SetUp provides customer groups, tax zones and categories for two shops; each test
// then adds articles, either at once with addArticle or as SQL text from articleSql inside a
// larger batch. Since each write can give a record a new row version, articleVersion is read after
// the writes whose result a test expects. Later tests cover the exact reply bytes, the shop
// filter, a failing statement and text that is not valid UTF-8.
class ProductListTest : public sync_test::SyncDbTest {
 protected:
  // Groups are inserted as 7, 2, 9 so that price lists sorted by id are told from lists in insert
  // order. Zone-EU has rates for classes 1 to 5, Zone-CH only for 1 and 9; any other class has no
  // rate.
  void SetUp() override {
    SyncDbTest::SetUp();
    // The customer-group ids are cached for the process, so every test here has the same groups.
    sql("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (7, 'B'), (2, 'A'), (9, 'C');"
        "INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU'), (2, 'Zone-CH');"
        "INSERT INTO dbo.tSteuersatz (kSteuerzone, kSteuerklasse, fSteuersatz) VALUES"
        " (1, 1, 19), (1, 2, 7), (1, 3, 5.5), (1, 4, 2.5), (1, 5, 0.4), (2, 1, 8.1), (2, 9, 3.7);"
        "INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie) VALUES (1, 0), (10, 1), (20, 1);"
        "INSERT INTO dbo.tKategorieShop (kKategorie, kShop) VALUES (10, 3), (20, 4);");
  }

  // An active article with a description in language 1, linked to category 10 (shop 3).
  void addArticle(int id, const std::string& net = "10", int taxClass = 1, int category = 10) {
    sql(articleSql(id, net, taxClass, category));
  }

  // Returns the SQL without running it, so that many articles can go in one batch or into an open
  // transaction. id % 9 + 1 keeps the day at one digit after the literal 0: article 1 gets
  // 2024-01-02. Category 0 leaves out the link row.
  static std::string articleSql(int id, const std::string& net = "10", int taxClass = 1, int category = 10) {
    std::string k = std::to_string(id);
    return ("INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto, kSteuerklasse, dErstelldatum) VALUES (" + k +
        ", 'A-" + k + "', " + net + ", " + std::to_string(taxClass) + ", '2024-01-0" + std::to_string(id % 9 + 1) +
        " 10:00:00');"
        "INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName) VALUES (" + k + ", 1, 'Article " + k +
        "');" +
        (category ? "INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (" + k + ", " +
                        std::to_string(category) + ");"
                  : std::string()));
  }

  // The article must exist, because the scalar result is dereferenced. An update of the article
  // changes the value, so it holds only until the next one.
  int64_t articleVersion(int id) const {
    return std::stoll(*erp_.scalar("SELECT bRowversion FROM dbo.tArtikel WHERE kArtikel = " + std::to_string(id)));
  }

  // A repeated id would overwrite the earlier entry, and looking up a missing id adds a null, so
  // callers compare the size of the map first where the number of products matters.
  std::map<std::string, nlohmann::json> byId(const nlohmann::json& page) {
    std::map<std::string, nlohmann::json> out;
    for (const nlohmann::json& p : page) out[p["_id"].get<std::string>()] = p;
    return out;
  }
};

TEST_F(ProductListTest, PagingYieldsEveryArticleOnceInRowVersionOrder) {
  std::string articles;
  // 53 and 120 have no common factor, so i * 53 % 120 takes each value from 0 to 119 once, in
  // mixed order: 1000, 1053, 1106, 1039 and so on. Row version order thus differs from id order.
  for (int i = 0; i < 120; i++) articles += articleSql(1000 + (i * 53) % 120);
  // Articles 1003 and 1077 move behind the others by their update and 1010 behind those by its
  // image. Each must appear at its new place only.
  sql(articles +
      "UPDATE dbo.tArtikel SET fVKNetto = 11 WHERE kArtikel IN (1003, 1077);"
      "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'img');"
      "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop) VALUES (1010, 1, 3);");
  setShop(3, 1);

  std::map<std::string, int> seen;
  long long previous = 0;
  std::string cursor = "0", lastId;
  int pages = 0;
  // The loop breaks before the increment, so pages counts the non-empty pages; the bound of 100
  // stops a cursor that does not advance.
  for (; pages < 100; pages++) {
    nlohmann::json page = call(handleProduct, "limit=9&lastChangedProduct=" + cursor).json;
    ASSERT_TRUE(page.is_array());
    if (page.empty()) break;
    ASSERT_LE(page.size(), 9u);
    for (const nlohmann::json& p : page) {
      seen[p["_id"].get<std::string>()]++;
      long long changed = std::stoll(p["lastChanged"].get<std::string>());
      // previous is kept across pages, so the strict comparison also catches a page that repeats
      // the last row of the one before.
      EXPECT_GT(changed, previous);
      previous = changed;
      lastId = p["_id"].get<std::string>();
    }
    cursor = page.back()["lastChanged"].get<std::string>();
  }
  EXPECT_EQ(pages, 14);  // 120 = 13 pages of 9 and one of 3
  EXPECT_EQ(seen.size(), 120u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(lastId, "1010");  // its shop image is the newest change

  EXPECT_EQ(call(handleProduct, "").json.size(), 20u);  // default limit
}

// A row version taken by a transaction that is still open holds back every change after it, so the
// cursor never passes a change that commits later; the count agrees with the page.
TEST_F(ProductListTest, ChangesAfterAnOpenTransactionWaitUntilItCommits) {
  addArticle(1);
  addArticle(3);
  setShop(3, 1);
  // Articles 1 and 3 are both behind this cursor, so whatever the pages below show comes from the
  // changes that follow.
  const std::string cursor = std::to_string(articleVersion(3));
  // The open transaction writes article 2 (its first row version) and an image of article 3;
  // a change of article 1 commits after it.
  int64_t held = erp_.reserveRowversion(
      articleSql(2) +
      "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'h');"
      "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (3, 1, 3, 1);");
  sql("UPDATE dbo.tArtikel SET fVKNetto = 12 WHERE kArtikel = 1;");
  // Article 2 holds the first reserved row version, the image of article 3 the second, and the
  // committed update of article 1 the third.
  ASSERT_EQ(articleVersion(2), held);
  ASSERT_EQ(articleVersion(1), held + 2);

  auto page = [&] {
    std::string ids;
    // Each entry reads id@lastChanged, so one string comparison covers the selection, the order
    // and the row versions.
    for (const nlohmann::json& p : call(handleProduct, "lastChangedProduct=" + cursor).json)
      ids += p["_id"].get<std::string>() + "@" + p["lastChanged"].get<std::string>() + " ";
    return ids;
  };
  auto count = [&] { return call(handleInit, "lastChangedProduct=" + cursor).json["product_count"]; };
  // Article 1 is already committed but stays hidden: delivering it would move a client's cursor to
  // held + 2, past the two changes still open below it.
  EXPECT_EQ(page(), "");
  EXPECT_EQ(count(), "0");

  erp_.releaseRowversion(held);
  // Article 3 appears with held + 1, the row version of its image, and not with its own older one.
  EXPECT_EQ(page(), "2@" + std::to_string(held) + " 3@" + std::to_string(held + 1) + " 1@" +
                        std::to_string(held + 2) + " ");
  EXPECT_EQ(count(), "3");
}

TEST_F(ProductListTest, GrossPriceAndTaxRateFromTheZone) {
  struct Case {
    int id;
    const char* net;
    int taxClass;
    const char* price;
    const char* taxRate;
    const char* netOnly;  // the price when the zone name matches nothing
  };
  // The price uses the exact rate and is rounded last: 0.1 * 1.07 = 0.107 gives 0.11, and 100 at
  // 5.5 percent gives 105.50. The rate itself is shown as a whole number with halves rounded up,
  // so 5.5 becomes 6, 2.5 becomes 3 and 0.4 becomes 0. Class 8 has no rate in the zone, so its net
  // price stands with rate 0.
  const Case cases[] = {
      {1, "10", 1, "11.90", "19", "10.00"},   {2, "0.1", 2, "0.11", "7", "0.10"},
      {3, "100", 3, "105.50", "6", "100.00"}, {4, "100", 4, "102.50", "3", "100.00"},
      {5, "100", 5, "100.40", "0", "100.00"}, {6, "4.99", 8, "4.99", "0", "4.99"},
      {7, "0", 1, "0.00", "19", "0.00"},
  };
  for (const Case& c : cases) addArticle(c.id, c.net, c.taxClass);

  std::map<std::string, nlohmann::json> products = byId(call(handleProduct, "").json);
  ASSERT_EQ(products.size(), std::size(cases));
  for (const Case& c : cases) {
    const nlohmann::json& p = products[std::to_string(c.id)];
    EXPECT_EQ(p["price"], c.price) << c.id;
    EXPECT_EQ(p["tax_rate"], c.taxRate) << c.id;
    // Every customer group gets the same gross price as the article itself.
    for (const nlohmann::json& price : p["prices"]) EXPECT_EQ(price["price"], c.price) << c.id;
  }

  // A zone name that matches nothing: every article at its net price and rate 0.
  sync_test::EnvGuard env;
  env.set("TAX_ZONE_NAME", "Zone-Nowhere");
  products = byId(call(handleProduct, "").json);
  for (const Case& c : cases) {
    EXPECT_EQ(products[std::to_string(c.id)]["tax_rate"], "0") << c.id;
    EXPECT_EQ(products[std::to_string(c.id)]["price"], c.netOnly) << c.id;
  }
  env.set("TAX_ZONE_NAME", "Zone-CH");
  // Zone-CH has 8.1 percent for class 1: 10 * 1.081 = 10.81. The zone name thus takes effect from
  // one request to the next.
  EXPECT_EQ(byId(call(handleProduct, "").json)["1"]["price"], "10.81");
}

TEST_F(ProductListTest, ShopImageNewerThanTheCursorListsTheArticle) {
  addArticle(1);
  addArticle(2);
  // Taking the higher of the two versions puts both articles behind the cursor, so only an image
  // can bring one back.
  int64_t cursor = std::max(articleVersion(1), articleVersion(2));
  sql("INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'own-shop'), (2, 'other-shop');"
      "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (1, 1, 3, 1);");
  // This maximum has to be read before the image for shop 4 is added, or it would be the version
  // of that image.
  int64_t imageVersion = std::stoll(*erp_.scalar("SELECT MAX(bRowversion) FROM dbo.tArtikelbildPlattform"));
  sql("INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (2, 2, 4, 1);");
  std::string query = "lastChangedProduct=" + std::to_string(cursor);

  setShop(3, 1);
  nlohmann::json page = call(handleProduct, query).json;
  // Article 2 also has an image newer than the cursor, but it belongs to shop 4 and does not count
  // for shop 3.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["_id"], "1");
  EXPECT_EQ(page[0]["lastChanged"], std::to_string(imageVersion));
  EXPECT_EQ(page[0]["imghash"], "own-shop");

  // Without an active shop only image rows of shop 0 count, and these are none.
  setShop(0, 0);
  EXPECT_EQ(call(handleProduct, query).body, "[]");
  // From cursor 0 the article carries its own row version again, but the other shop's image hash.
  std::map<std::string, nlohmann::json> all = byId(call(handleProduct, "").json);
  EXPECT_EQ(all["1"]["lastChanged"], std::to_string(articleVersion(1)));
  EXPECT_EQ(all["2"]["imghash"], "other-shop");
}

TEST_F(ProductListTest, ProductObjectFromTheDatabaseRow) {
  addArticle(1);
  // The image with nNr 2 is inserted first and belongs to another shop than the one with nNr 1, so
  // neither insert order nor shop can produce the expected hash by chance.
  sql("INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES (1, 20);"
      "UPDATE dbo.tArtikel SET nIstVater = 1, kStueckliste = 44 WHERE kArtikel = 1;"
      "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'second'), (2, 'first');"
      "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (1, 1, 3, 2), (1, 2, 4, 1);"
      "INSERT INTO Pos.vProductVariant (kProduct, cVariantName) VALUES (2, 'Size L');");
  addArticle(2, "5", 1, 0);  // no category
  sql("UPDATE dbo.tArtikel SET kVaterArtikel = 1 WHERE kArtikel = 2;");
  addArticle(3, "5", 1, 0);
  // Values outside the usual range: a negative parent id is delivered as 0, and an nIstVater of 2
  // does not make the article a parent.
  sql("UPDATE dbo.tArtikel SET kVaterArtikel = -5, nIstVater = 2 WHERE kArtikel = 3;");

  std::map<std::string, nlohmann::json> products = byId(call(handleProduct, "").json);
  ASSERT_EQ(products.size(), 3u);
  const nlohmann::json& parent = products["1"];
  EXPECT_EQ(parent.size(), 55u);
  EXPECT_EQ(parent["sku"], "A-1");
  EXPECT_EQ(parent["name"], "Article 1");
  EXPECT_EQ(parent["created_at"], "2024-01-02 10:00:00");
  EXPECT_EQ(parent["is_parent"], "1");
  EXPECT_EQ(parent["parent"], "0");
  EXPECT_EQ(parent["isCompositeProduct"], "1");
  EXPECT_EQ(parent["imghash"], "first");  // lowest nNr, whatever the shop
  EXPECT_EQ(parent["variants"], "");
  ASSERT_EQ(parent["categories"].size(), 2u);
  // The order of the two categories is left open. categories_id just has to match the first entry,
  // and the set comparison below accepts either order.
  EXPECT_EQ(parent["categories_id"], parent["categories"][0]["categoryId"]);
  EXPECT_EQ((std::set<std::string>{parent["categories"][0]["categoryId"], parent["categories"][1]["categoryId"]}),
            (std::set<std::string>{"10", "20"}));
  EXPECT_EQ(parent["prices"], nlohmann::json::parse(R"([
      {"customerGroupId":"2","customerId":"0","price":"11.90","quantity":"0"},
      {"customerGroupId":"7","customerId":"0","price":"11.90","quantity":"0"},
      {"customerGroupId":"9","customerId":"0","price":"11.90","quantity":"0"}])"));

  const nlohmann::json& child = products["2"];
  EXPECT_EQ(child["parent"], "1");
  EXPECT_EQ(child["is_parent"], "0");
  EXPECT_EQ(child["isCompositeProduct"], "0");
  EXPECT_EQ(child["variants"], "Size L");
  EXPECT_EQ(child["categories"], nlohmann::json::array());
  EXPECT_EQ(child["categories_id"], "0");
  // Without an image the hash is JSON null, whereas missing categories give an empty array and the
  // id 0.
  EXPECT_TRUE(child["imghash"].is_null());
  EXPECT_EQ(products["3"]["parent"], "0");
  EXPECT_EQ(products["3"]["is_parent"], "0");
}

TEST_F(ProductListTest, ReplyBodyBytes) {
  addArticle(1, "4.2", 2);
  addArticle(2);
  sql("UPDATE dbo.tArtikelBeschreibung SET cName = 'Caf\xC3\xA9 \"Nr. 1\"' WHERE kArtikel = 1;"
      "INSERT INTO dbo.tBild (kBild, cHash) VALUES (1, 'h1');"
      "INSERT INTO dbo.tArtikelbildPlattform (kArtikel, kBild, kShop, nNr) VALUES (2, 1, 0, 1);");
  // Builds the expected object as text. hash goes in as raw JSON, so the caller passes null or a
  // quoted string, and name must already be escaped. Keys are in byte order, capitals before the
  // underscore before small letters, which is how nlohmann::json sorts its objects.
  auto object = [](const std::string& id, const std::string& created, const std::string& version,
                   const std::string& hash, const std::string& name, const std::string& price,
                   const std::string& rate) {
    std::string prices;
    for (const char* group : {"2", "7", "9"})
      prices += std::string(prices.empty() ? "" : ",") + R"({"customerGroupId":")" + group +
                R"(","customerId":"0","price":")" + price + R"(","quantity":"0"})";
    return R"({"PLU":"","_id":")" + id + R"(","annotation":"","attributes":[],"barcode":null,)"
           R"("categories":[{"categoryId":"10"}],"categories_id":"10","configurationGroups":"","container":[],)"
           R"("created_at":")" + created + R"(","d_price":"0.0","deliveryDetails":[],"deposit":"0",)"
           R"("deposit_name":"","discount":"","discountable":"0","han":null,"hasBestBeforeDate":"0",)"
           R"("hasLotNumber":"0","hasSerialNumber":"0","imghash":)" + hash + R"(,"imgsrc":)" + hash +
           R"(,"inputPrice":"0","inputQuantity":"0","isCompositeProduct":"0","is_parent":"0","isbn":"",)"
           R"("lastChanged":")" + version + R"(","manufacturerName":null,"minStock":"0","name":")" + name +
           R"(","options":null,"p_price":"0.00","parent":"0","price":")" + price + R"(","prices":[)" + prices +
           R"(],"print_kitchen_receipt":"0","productType":"0","q_div":"0","quantity":"0",)"
           R"("reservedQuantity":"0.00","short_description":"","single_bookable":"0","sku":"A-)" + id +
           R"(","sort":"0","status":"0","tags":"","tax_rate":")" + rate +
           R"(","tax_rate2":"","unit":null,"updated_at":"0001-01-01 00:00:00","use_in_out_tax":"0",)"
           R"("use_stock":"0","variants":"","voucherData":null})";
  };
  // The image row has kShop 0, which counts without an active shop, so article 2 carries this
  // version and comes after article 1.
  int64_t imageVersion = std::stoll(*erp_.scalar("SELECT MAX(bRowversion) FROM dbo.tArtikelbildPlattform"));
  sync_test::Reply reply = call(handleProduct, "");
  EXPECT_EQ(reply.status, 200);
  // Article 1 costs 4.2 * 1.07 = 4.494, shown as 4.49. The accented letter stays as its two UTF-8
  // bytes, while the quotes in the name arrive with a backslash.
  EXPECT_EQ(reply.body,
            "[" +
                object("1", "2024-01-02 10:00:00", std::to_string(articleVersion(1)), "null",
                       "Caf\xC3\xA9 \\\"Nr. 1\\\"", "4.49", "7") +
                "," +
                object("2", "2024-01-03 10:00:00", std::to_string(imageVersion), R"("h1")", "Article 2",
                       "11.90", "19") +
                "]");
}

TEST_F(ProductListTest, ShopFilterAndArticlesThatAreNotListed) {
  addArticle(1);             // category of shop 3
  addArticle(2, "1", 1, 20);  // category of shop 4
  addArticle(3, "1", 1, 0);   // no category
  addArticle(4);
  sql("UPDATE dbo.tArtikel SET cAktiv = 'N' WHERE kArtikel = 4;");
  addArticle(5);
  sql("UPDATE dbo.tArtikelBeschreibung SET kSprache = 2 WHERE kArtikel = 5;");

  auto ids = [&] {
    std::set<std::string> out;
    for (const nlohmann::json& p : call(handleProduct, "").json) out.insert(p["_id"].get<std::string>());
    return out;
  };
  setShop(3, 1);
  // With an active shop an article needs a category of that shop, so article 3 without a category
  // drops out along with article 2.
  EXPECT_EQ(ids(), (std::set<std::string>{"1"}));
  setShop(0, 0);
  // Without a shop the category no longer matters, but article 4, which is inactive, and article
  // 5, which has no description in language 1, stay out.
  EXPECT_EQ(ids(), (std::set<std::string>{"1", "2", "3"}));
}

TEST_F(ProductListTest, FailedStatementAnswersEmptyArrayWithWarning) {
  addArticle(1);
  addArticle(2);
  setShop(3, 1);
  struct Case {
    const char* query;
    const char* warning;
  };
  erp_.injectFault({"FROM dbo.tArtikel a", "execute", 0, 1, 1});
  // The warning shows the values after parsing: 5x became cursor 5 with the default limit 20, and
  // a limit of -1 is reported unchanged.
  for (const Case& c : {Case{"lastChangedProduct=5x", "WARN product list query failed (cursor=5 limit=20 shop=3)"},
                        Case{"limit=-1", "WARN product list query failed (cursor=0 limit=-1 shop=3)"}}) {
    ConsoleCapture console;
    sync_test::Reply reply = call(handleProduct, c.query);
    console.stop();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    EXPECT_EQ(console.count(c.warning), 1) << console.dump();
  }
  ConsoleCapture console;
  // A limit of 0 also gives an empty array but logs nothing, so the warning is what separates a
  // failed query from an empty page.
  EXPECT_EQ(call(handleProduct, "limit=0").body, "[]");
  console.stop();
  EXPECT_EQ(console.count("WARN"), 0) << console.dump();
}

TEST_F(ProductListTest, NameWithInvalidUtf8IsDeliveredWithReplacement) {
  addArticle(1);
  // The byte FF never occurs in valid UTF-8, and nlohmann::json throws on such text when it
  // serializes with its default settings. The reply must still arrive, with the replacement
  // character U+FFFD in its place.
  sql("UPDATE dbo.tArtikelBeschreibung SET cName = 'Tee ' || CAST(X'FF' AS TEXT) WHERE kArtikel = 1;");
  sync_test::Reply reply = call(handleProduct, "");
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.json.is_array()) << reply.body;
  ASSERT_EQ(reply.json.size(), 1u);
  EXPECT_EQ(reply.json[0]["name"], "Tee \xEF\xBF\xBD");
}

}  // namespace
