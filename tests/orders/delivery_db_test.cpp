// Delivery sessions against the stand-in ERP.

#include "intake_fixture.h"
#include "orders/delivery.h"

using namespace pos;

namespace {

using DeliveryTest = IntakeTest;

// Every order deletes its session row again; a key handed out again would make the next
// session's picklist procedures see the positions of every earlier session.
TEST_F(DeliveryTest, ClosedSessionKeyIsNeverHandedOutAgain) {
  begin();
  int32_t first = openDeliverySession(conn(), 1, "varudud");
  closeDeliverySession(conn(), first);
  commit();
  begin();
  int32_t second = openDeliverySession(conn(), 1, "varudud");
  closeDeliverySession(conn(), second);
  commit();
  EXPECT_GE(first, 1);
  EXPECT_GT(second, first);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tSessionId"), "0");
}

}  // namespace
