// The product page built from fetched rows: prices, tax rates, category ids and the 55 keys.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/product_list.h"

using namespace pos;

namespace {

DbColumn text(const std::string& value) {
  DbColumn column;
  column.kind = ColumnKind::text;
  column.text = value;
  return column;
}

// A default-built column stands for a database NULL.
DbColumn null() { return DbColumn{}; }

// A row in the column order of the product statement.
struct ProductRowSpec {
  // The defaults describe a plain article: net 10 at 19 percent, so 11.90 gross, with two
  // categories and no parent. Tests change only the fields they are about; an empty string stands
  // for NULL.
  std::string id = "7", sku = "SKU-7", name = "Tea", net = "10", rate = "19",
              created = "2024-01-02 03:04:05", lastChanged = "900", hash = "abc",
              categories = "12,15", isParent = "0", parent = "", composite = "0", variant = "";
};

// The page builder finds its values by position, so these 13 columns must keep the order of the
// statement's select list. A swapped pair would still compile, as all of them are text.
DbRow productRow(const ProductRowSpec& s) {
  auto col = [](const std::string& v) { return v.empty() ? null() : text(v); };
  return {col(s.id),         col(s.sku),      col(s.name),     col(s.net),      col(s.rate),
          col(s.created),    col(s.lastChanged), col(s.hash),  col(s.categories), col(s.isParent),
          col(s.parent),     col(s.composite), col(s.variant)};
}

// parse throws on malformed text, so a test that uses this helper also fails if the page is not
// valid JSON.
nlohmann::json buildPage(const DbRows& rows, const std::vector<int64_t>& groupIds) {
  return nlohmann::json::parse(productPageText(rows, groupIds));
}

// nlohmann::json keeps object keys sorted by their bytes, so the names come back in that order
// however the text was written. The order on the wire is covered by the tests that compare the raw
// text.
std::vector<std::string> keysOf(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ProductPrice, GrossPriceAndRoundedRate) {
  // Net and rate are text because that is how the fetched columns arrive.
  struct Case {
    const char* net;
    const char* rate;
    const char* price;
    int32_t taxRate;
  };
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3, while the price still uses the
  // exact rate, so 100 at -2.5 costs 97.50. Text that is no number counts as 0. An empty net price
  // gives 0.00 but leaves the rate at 19.
  const Case cases[] = {
      {"10", "19", "11.90", 19},
      {"0.1", "7", "0.11", 7},
      {"10.0000000000000", "19.0000000000000", "11.90", 19},
      {"100", "5.5", "105.50", 6},
      {"100", "2.5", "102.50", 3},
      {"100", "0.4", "100.40", 0},
      {"100", "-2.5", "97.50", -3},
      {"4.99", "", "4.99", 0},  // no rate in the zone: the net price
      {"", "19", "0.00", 19},
      {"abc", "x", "0.00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " at " + c.rate);
    EXPECT_EQ(grossPriceText(c.net, c.rate), c.price);
    // strtod turns both the empty rate and "x" into 0, so these cases expect rate 0.
    EXPECT_EQ(roundedTaxRate(std::strtod(c.rate, nullptr)), c.taxRate);
  }
}

TEST(ProductPrice, ExtremeValuesStayBounded) {
  // Written out with two decimals, 1e300 would have more than 300 digits. The text must stay
  // within 31 characters.
  EXPECT_LE(grossPriceText("1e300", "0").size(), 31u);
  // Converting NaN or a double beyond the int32 range straight to an integer is undefined in C++.
  // The function therefore has to handle them first: NaN gives 0, and too large or too small
  // values stop at the limits of the type.
  EXPECT_EQ(roundedTaxRate(std::nan("")), 0);
  EXPECT_EQ(roundedTaxRate(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(roundedTaxRate(-1e20), std::numeric_limits<int32_t>::min());
}

TEST(ProductCategories, SplitAtEveryComma) {
  using Ids = std::vector<std::string>;
  // Empty text means no category at all, not one category with an empty id.
  EXPECT_EQ(splitCategoryIds(""), Ids{});
  EXPECT_EQ(splitCategoryIds("12"), (Ids{"12"}));
  EXPECT_EQ(splitCategoryIds("12,15"), (Ids{"12", "15"}));
  // The order of the text is kept, which matters because the page takes the first id as
  // categories_id.
  EXPECT_EQ(splitCategoryIds("15,12,3"), (Ids{"15", "12", "3"}));
  // A comma at the end yields a last, empty id; empty parts are not dropped.
  EXPECT_EQ(splitCategoryIds("12,"), (Ids{"12", ""}));
}

TEST(ProductPage, ObjectHasTheFiftyFiveKeysInWireOrder) {
  nlohmann::json page = buildPage({productRow({})}, {1, 2});
  ASSERT_EQ(page.size(), 1u);
  // Sorted by byte value: capitals come before the underscore, and the underscore before small
  // letters. That is why PLU leads, _id follows, and isCompositeProduct stands before is_parent
  // and isbn. A new key has to go in at its sorted place.
  const std::vector<std::string> expected = {
      "PLU", "_id", "annotation", "attributes", "barcode", "categories", "categories_id",
      "configurationGroups", "container", "created_at", "d_price", "deliveryDetails", "deposit",
      "deposit_name", "discount", "discountable", "han", "hasBestBeforeDate", "hasLotNumber",
      "hasSerialNumber", "imghash", "imgsrc", "inputPrice", "inputQuantity", "isCompositeProduct",
      "is_parent", "isbn", "lastChanged", "manufacturerName", "minStock", "name", "options",
      "p_price", "parent", "price", "prices", "print_kitchen_receipt", "productType", "q_div",
      "quantity", "reservedQuantity", "short_description", "single_bookable", "sku", "sort",
      "status", "tags", "tax_rate", "tax_rate2", "unit", "updated_at", "use_in_out_tax",
      "use_stock", "variants", "voucherData"};
  // Checks the hand-written list itself, so that a mismatch below points to the page and not to a
  // forgotten name.
  EXPECT_EQ(expected.size(), 55u);
  EXPECT_EQ(keysOf(page[0]), expected);

  std::string wire = page[0].dump();
  // Position 1 is right behind the opening brace, so PLU and _id must be the first two keys.
  EXPECT_EQ(wire.find("\"PLU\":\"\",\"_id\":\"7\""), 1u) << wire;
}

TEST(ProductPage, ValuesFromTheRow) {
  ProductRowSpec spec;
  spec.variant = "Size";
  spec.composite = "1";
  // The group ids are deliberately unsorted, so a page that sorted them would fail the prices
  // check below.
  nlohmann::json p = buildPage({productRow(spec)}, {7, 2, 5})[0];

  EXPECT_EQ(p["_id"], "7");
  EXPECT_EQ(p["sku"], "SKU-7");
  EXPECT_EQ(p["name"], "Tea");
  EXPECT_EQ(p["price"], "11.90");
  EXPECT_EQ(p["tax_rate"], "19");
  EXPECT_EQ(p["created_at"], "2024-01-02 03:04:05");
  EXPECT_EQ(p["lastChanged"], "900");
  EXPECT_EQ(p["imghash"], "abc");
  EXPECT_EQ(p["imgsrc"], "abc");
  EXPECT_EQ(p["variants"], "Size");
  EXPECT_EQ(p["isCompositeProduct"], "1");
  EXPECT_EQ(p["categories_id"], "12");
  EXPECT_EQ(p["categories"], nlohmann::json::parse(R"([{"categoryId":"12"},{"categoryId":"15"}])"));
  // One price object per customer group, in the order of the group list, not sorted.
  EXPECT_EQ(p["prices"], nlohmann::json::parse(R"([
      {"customerGroupId":"7","customerId":"0","price":"11.90","quantity":"0"},
      {"customerGroupId":"2","customerId":"0","price":"11.90","quantity":"0"},
      {"customerGroupId":"5","customerId":"0","price":"11.90","quantity":"0"}])"));

  // From here on the values are fixed: the row has no column for them, so they are the same for
  // each article.
  EXPECT_EQ(p["updated_at"], "0001-01-01 00:00:00");
  EXPECT_EQ(p["p_price"], "0.00");
  EXPECT_EQ(p["reservedQuantity"], "0.00");
  EXPECT_EQ(p["d_price"], "0.0");
  // Null, "0", the empty string and the empty array are different values to a JSON reader, so each
  // group of keys is checked for its own kind of empty.
  for (const char* key : {"barcode", "unit", "options", "manufacturerName", "han", "voucherData"})
    EXPECT_TRUE(p[key].is_null()) << key;
  for (const char* key : {"sort", "discountable", "status", "quantity", "productType", "minStock"})
    EXPECT_EQ(p[key], "0") << key;
  for (const char* key : {"discount", "tax_rate2", "PLU", "isbn", "tags"}) EXPECT_EQ(p[key], "") << key;
  for (const char* key : {"attributes", "container", "deliveryDetails"})
    EXPECT_EQ(p[key], nlohmann::json::array()) << key;
}

TEST(ProductPage, ParentFlagsAndEmptyColumns) {
  struct Case {
    const char* isParent;
    const char* parentId;
    const char* wantIsParent;
    const char* wantParent;
  };
  // Only the exact text 1 makes a parent; 01 and 2 do not. The parent id must be a positive
  // number: empty, 0, -4 and abc all become "0", while 17 is kept.
  const Case cases[] = {
      {"1", "", "1", "0"},    {"0", "0", "0", "0"},     {"", "-4", "0", "0"},
      {"01", "17", "0", "17"}, {"2", "abc", "0", "0"},
  };
  for (const Case& c : cases) {
    ProductRowSpec spec;
    spec.isParent = c.isParent;
    spec.parent = c.parentId;
    nlohmann::json p = buildPage({productRow(spec)}, {})[0];
    EXPECT_EQ(p["is_parent"], c.wantIsParent) << c.isParent;
    EXPECT_EQ(p["parent"], c.wantParent) << c.parentId;
  }

  ProductRowSpec bare;
  // NULL columns do not all look alike on the wire: a missing hash is null, missing categories
  // give an empty array with categories_id "0", and a missing variant is an empty string.
  bare.hash = bare.categories = bare.variant = "";
  nlohmann::json p = buildPage({productRow(bare)}, {})[0];
  EXPECT_TRUE(p["imghash"].is_null());
  EXPECT_TRUE(p["imgsrc"].is_null());
  EXPECT_EQ(p["categories"], nlohmann::json::array());
  EXPECT_EQ(p["categories_id"], "0");
  EXPECT_EQ(p["prices"], nlohmann::json::array());
  EXPECT_EQ(p["variants"], "");
}

TEST(ProductPage, WireBytesOfAPage) {
  ProductRowSpec first;
  first.name = "Tea \"Earl\" \\ Gr\xC3\xBCn\x01\xFF";  // escapes, UTF-8, a control and an invalid byte
  first.categories = "12,15,3";
  ProductRowSpec second;
  second.id = "8";
  second.sku = "SKU-8";
  second.net = "0.1";
  // Without a rate the net price 0.1 is written as 0.10, with tax_rate "0".
  second.rate = "";
  second.hash = second.categories = "";
  second.isParent = "1";
  second.parent = "7";
  second.composite = "1";
  second.variant = "Size L";
  // Every key of both objects in byte order, the fixed POS values between the row's own.
  const std::string expected =
      R"([{"PLU":"","_id":"7","annotation":"","attributes":[],"barcode":null,)"
      R"("categories":[{"categoryId":"12"},{"categoryId":"15"},{"categoryId":"3"}],"categories_id":"12",)"
      R"("configurationGroups":"","container":[],"created_at":"2024-01-02 03:04:05","d_price":"0.0",)"
      R"("deliveryDetails":[],"deposit":"0","deposit_name":"","discount":"","discountable":"0","han":null,)"
      R"("hasBestBeforeDate":"0","hasLotNumber":"0","hasSerialNumber":"0","imghash":"abc","imgsrc":"abc",)"
      R"("inputPrice":"0","inputQuantity":"0","isCompositeProduct":"0","is_parent":"0","isbn":"",)"
      R"("lastChanged":"900","manufacturerName":null,"minStock":"0",)"
      R"("name":"Tea \"Earl\" \\ Gr)" "\xC3\xBC" R"(n\u0001)" "\xEF\xBF\xBD" R"(",)"
      R"("options":null,"p_price":"0.00","parent":"0","price":"11.90",)"
      R"("prices":[{"customerGroupId":"3","customerId":"0","price":"11.90","quantity":"0"},)"
      R"({"customerGroupId":"1","customerId":"0","price":"11.90","quantity":"0"}],)"
      R"("print_kitchen_receipt":"0","productType":"0","q_div":"0","quantity":"0","reservedQuantity":"0.00",)"
      R"("short_description":"","single_bookable":"0","sku":"SKU-7","sort":"0","status":"0","tags":"",)"
      R"("tax_rate":"19","tax_rate2":"","unit":null,"updated_at":"0001-01-01 00:00:00","use_in_out_tax":"0",)"
      R"("use_stock":"0","variants":"","voucherData":null},)"
      R"({"PLU":"","_id":"8","annotation":"","attributes":[],"barcode":null,"categories":[],"categories_id":"0",)"
      R"("configurationGroups":"","container":[],"created_at":"2024-01-02 03:04:05","d_price":"0.0",)"
      R"("deliveryDetails":[],"deposit":"0","deposit_name":"","discount":"","discountable":"0","han":null,)"
      R"("hasBestBeforeDate":"0","hasLotNumber":"0","hasSerialNumber":"0","imghash":null,"imgsrc":null,)"
      R"("inputPrice":"0","inputQuantity":"0","isCompositeProduct":"1","is_parent":"1","isbn":"",)"
      R"("lastChanged":"900","manufacturerName":null,"minStock":"0","name":"Tea","options":null,)"
      R"("p_price":"0.00","parent":"7","price":"0.10",)"
      R"("prices":[{"customerGroupId":"3","customerId":"0","price":"0.10","quantity":"0"},)"
      R"({"customerGroupId":"1","customerId":"0","price":"0.10","quantity":"0"}],)"
      R"("print_kitchen_receipt":"0","productType":"0","q_div":"0","quantity":"0","reservedQuantity":"0.00",)"
      R"("short_description":"","single_bookable":"0","sku":"SKU-8","sort":"0","status":"0","tags":"",)"
      R"("tax_rate":"0","tax_rate2":"","unit":null,"updated_at":"0001-01-01 00:00:00","use_in_out_tax":"0",)"
      R"("use_stock":"0","variants":"Size L","voucherData":null}])";
  // Group 3 comes before group 1 in both objects, as in the list passed in.
  EXPECT_EQ(productPageText({productRow(first), productRow(second)}, {3, 1}), expected);
  EXPECT_EQ(productPageText({}, {3, 1}), "[]");

  // Each object's bytes depend on its own row only, whatever comes before it.
  ProductRowSpec third = first;
  third.id = "9";
  // One category after the three of the first row: ids left over from the object before would show
  // up here.
  third.categories = "4";
  // Builds a page with a single row and cuts off the outer brackets, which leaves the bytes of the
  // object alone.
  auto alone = [](const ProductRowSpec& spec, const std::vector<int64_t>& groups) {
    std::string bytes = productPageText({productRow(spec)}, groups);
    return bytes.substr(1, bytes.size() - 2);
  };
  for (const std::vector<int64_t>& groups : {std::vector<int64_t>{}, std::vector<int64_t>{5, 4, 3}}) {
    // The rows alternate between empty and filled columns, so a hash, variant or category carried
    // over from the previous row would break the comparison. It runs without groups and with
    // three, as the price list is part of each object.
    EXPECT_EQ(productPageText({productRow(second), productRow(first), productRow(third)}, groups),
              "[" + alone(second, groups) + "," + alone(first, groups) + "," + alone(third, groups) + "]");
  }
  EXPECT_NE(alone(first, {}).find(R"("prices":[],)"), std::string::npos);
}

TEST(ProductPage, ShortRowGivesEmptyValues) {
  // The row has only its id column. The missing ones must be treated like NULL and not read past
  // the end of the row; the object still has its 55 keys.
  nlohmann::json page = buildPage({DbRow{text("3")}}, {1});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["_id"], "3");
  EXPECT_EQ(page[0]["price"], "0.00");
  EXPECT_EQ(page[0].size(), 55u);
}

}  // namespace
