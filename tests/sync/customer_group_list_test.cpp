// /v1/customergroup against the stand-in ERP.

#include <string>

#include "sync/customer_group_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

// Fills the customer group table, asks the handler for the list from cursor 0, from a row version
// and with a failing statement, and compares the JSON it replies.
class CustomerGroupListTest : public sync_test::SyncDbTest {};

TEST_F(CustomerGroupListTest, EveryChangedGroupWithItsDiscount) {
  sql("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, nStandard, fRabatt) VALUES"
      " (1, 'Retail', 1, 10), (2, 'Staff', 0, 12.5), (3, NULL, 0, NULL), (4, 'Minus', 0, -3);");
  std::string v2 = *erp_.scalar("SELECT bRowversion FROM dbo.tKundenGruppe WHERE kKundenGruppe = 2");

  nlohmann::json all = call(handleCustomerGroup, "limit=1").json;  // no limit applies
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].dump(), R"({"customerGroupId":"2","discountPercent":"12.500000","lastChanged":")" + v2 +
                               R"(","name":"Staff","standard":"0"})");
  EXPECT_EQ(all[0]["discountPercent"], "10.000000");
  EXPECT_EQ(all[0]["standard"], "1");
  EXPECT_EQ(all[2]["name"], "");
  EXPECT_EQ(all[2]["discountPercent"], "0.000000");
  EXPECT_EQ(all[3]["discountPercent"], "-3.000000");

  // Only the leading digits of the cursor count, and it excludes its own row version: group 2
  // carries v2, so groups 3 and 4 remain.
  nlohmann::json after = call(handleCustomerGroup, "lastChangedCustomerGroup=" + v2 + "abc").json;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["customerGroupId"], "3");

  // A failed query gives the same status and body as an empty list.
  erp_.injectFault({"FROM dbo.tKundenGruppe", "execute"});
  sync_test::Reply failed = call(handleCustomerGroup, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "[]");
}

}  // namespace
