// /v1/deletedentity against the stand-in ERP.

#include <string>

#include "sync/deleted_entity_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

// Seeds 605 deleted entities and pages them through the handler, resuming from the last row
// version of the first page, then tries odd parameters and a failing statement.
class DeletedEntityListTest : public sync_test::SyncDbTest {};

TEST_F(DeletedEntityListTest, PagesOfSixHundredInRowVersionOrder) {
  std::string rows;
  // Ids fall from 9000 to 8396 while row versions rise, so a list sorted by id would fail. The 600
  // rows of the first page end at 8401, leaving 8400 to 8396.
  for (int i = 0; i < 605; i++)
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(9000 - i) + ", " + std::to_string(i % 4) + ")";
  sql("INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES " + rows + ";");

  nlohmann::json first = call(handleDeletedEntity, "").json;
  ASSERT_EQ(first.size(), 600u);
  EXPECT_EQ(first[0].dump(), R"({"entityId":"9000","entityType":"0","lastChanged":")" +
                                 first[0]["lastChanged"].get<std::string>() + "\"}");
  for (size_t i = 1; i < first.size(); i++)
    ASSERT_LT(std::stoll(first[i - 1]["lastChanged"].get<std::string>()),
              std::stoll(first[i]["lastChanged"].get<std::string>()));

  nlohmann::json rest =
      call(handleDeletedEntity, "lastChangedDeletedEntity=" + first.back()["lastChanged"].get<std::string>()).json;
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back()["entityId"], "8396");
  // A cursor without digits counts as 0, so the list starts over.
  EXPECT_EQ(call(handleDeletedEntity, "limit=3&lastChangedDeletedEntity=x").json.size(), 3u);
  EXPECT_EQ(call(handleDeletedEntity, "limit=-1").body, "[]");

  erp_.injectFault({"FROM Pos.vDeletedEntity", "execute"});
  sync_test::Reply failed = call(handleDeletedEntity, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "[]");
}

}  // namespace
