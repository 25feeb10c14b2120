// The category page built from fetched rows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/category_list.h"

using namespace pos;

namespace {

DbColumn col(const std::string& value) {
  DbColumn column;
  if (!value.empty()) {
    column.kind = ColumnKind::text;
    column.text = value;
  }
  return column;
}

// The order is id, parent, sort, name, image hash, row version. A change to the builder's column
// positions has to be repeated here.
DbRow categoryRow(const std::string& id, const std::string& pid, const std::string& hash) {
  return {col(id), col(pid), col("3"), col("Drinks"), col(hash), col("1234")};
}

TEST(CategoryPage, TenStringKeysAndTheRootParentAsZero) {
  nlohmann::json page = buildCategoryPage(
      {categoryRow("10", "1", "h1"), categoryRow("11", "10", ""), categoryRow("12", "001", "")}, 1,
      "2024-05-06 07:08:09");
  ASSERT_EQ(page.size(), 3u);

  // The dump also fixes the key order, since nlohmann::json sorts object keys by name.
  EXPECT_EQ(page[0].dump(),
            R"({"_id":"10","created_at":"2024-05-06 07:08:09","discounts":[],"imghash":"h1",)"
            R"("imgsrc":"h1","lastChanged":"1234","name":"Drinks","pid":"0","sort":"3",)"
            R"("updated_at":"2024-05-06 07:08:09"})");
  EXPECT_EQ(page[1]["pid"], "10");
  EXPECT_TRUE(page[1]["imghash"].is_null());
  EXPECT_TRUE(page[1]["imgsrc"].is_null());
  EXPECT_EQ(page[2]["pid"], "0");  // compared as a number
}

TEST(CategoryPage, RootIdOtherThanOneAndOddParents) {
  nlohmann::json page = buildCategoryPage(
      {categoryRow("5", "7", ""), categoryRow("6", "1", ""), categoryRow("8", "", ""), DbRow{}}, 7,
      "t");
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0]["pid"], "0");
  EXPECT_EQ(page[1]["pid"], "1");
  // An empty parent stays empty and is not taken for the root.
  EXPECT_EQ(page[2]["pid"], "");
  EXPECT_EQ(page[3]["_id"], "");  // a short row yields empty values, not a crash
  EXPECT_EQ(page[3].size(), 10u);
}

TEST(CategoryPage, NoRowsGiveAnEmptyArray) {
  EXPECT_EQ(buildCategoryPage({}, 1, "t").dump(), "[]");
}

}  // namespace
