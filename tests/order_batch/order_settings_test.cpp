// Orders taken without an active shop-subshop, and with the warehouse given by ZARN_KWARENLAGER.

#include "order_server.h"

namespace {

using namespace order_test;

// Both tests share one server and one ERP. The first test reads the whole order table and expects
// AU-42 and AU-43, so it has to run before the walk-in test adds its order.
struct OrderWithoutActiveShop : SuiteServer<OrderWithoutActiveShop> {
  // SuiteServer calls this through Suite, so this version hides the base one, and seedErp then
  // leaves out the tShopSubshop row.
  static bool activeShop() { return false; }
  // A warehouse setting that is not a number means "look it up".
  static support::EnvList environment() { return {{"ZARN_KWARENLAGER", "abc"}}; }
};

TEST_F(OrderWithoutActiveShop, EveryPostIsANewOrderWithShopZeroAndNoMappings) {
  json order = fullOrder("4711");
  order.erase("externalOrderNumber");
  // The same externalId twice in one request must still give two orders. The raw body is compared,
  // which also fixes the key order and spacing of the reply.
  EXPECT_EQ(s->post(json::array({order, order})).body,
            R"([{"externalOrderId":"4711","message":"","status":"OK"},)"
            R"({"externalOrderId":"4711","message":"","status":"OK"}])");
  // The seeded counter stands at 41, so the first order gets 42 with the prefix AU-.
  EXPECT_EQ(s->erp.rows("SELECT kAuftrag, cAuftragsNr, kShop, cKundenNr FROM Verkauf.tAuftrag ORDER BY kAuftrag"),
            (erp::Rows{{"1", "AU-42", "0", "K-1000"}, {"2", "AU-43", "0", "K-1000"}}));
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragMapping"), "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragPositionMapping"), "0");
  // The fragment is the start of both mapping table names, so neither table was even queried.
  EXPECT_EQ(s->statementsLike("Pos.tAuftrag"), 0u);
  // Both were delivered from the looked-up warehouse.
  EXPECT_EQ(s->statementsLike("FROM dbo.tWarenLager"), 2u);
  // Reads as orders/lowest/highest warehouse. Warehouses 3 and 5 share priority 1, and 3 is taken.
  EXPECT_EQ(s->cell("SELECT COUNT(DISTINCT kAuftrag) || '/' || MIN(kWarenLager) || '/' || MAX(kWarenLager) "
                    "FROM Auslieferung.tPicklistePos"),
            "2/3/3");
}

TEST_F(OrderWithoutActiveShop, WalkInOrderKeepsItsEmptyCustomerNumber) {
  json order = fullOrder("");
  order.erase("customerNumber");
  order["externalOrderNumber"] = "WALKIN-NOSHOP";
  EXPECT_EQ(s->postOne(order).value("status", ""), "OK");
  // Customer 11 has the number K1 in the master data, but the order row keeps the empty number
  // from the request.
  EXPECT_EQ(s->erp.rows("SELECT kKunde, kShop, cKundenNr FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = "
                        "'WALKIN-NOSHOP'"),
            (erp::Rows{{"11", "0", ""}}));
}

struct OrderFixedWarehouse : SuiteServer<OrderFixedWarehouse> {
  static support::EnvList environment() { return {{"ZARN_KWARENLAGER", "4"}}; }
};

TEST_F(OrderFixedWarehouse, ConfiguredWarehouseIsUsedWithoutALookup) {
  EXPECT_EQ(s->postOne(fullOrder("31")).value("status", ""), "OK");
  EXPECT_EQ(s->statementsLike("dbo.tWarenLager"), 0u);
  // at(0) throws if no reservation was recorded, which fails the test. The list names warehouse 4
  // alone.
  EXPECT_EQ(s->callsOf("Auslieferung.spReserviereBestellpositionen").at(0).value("Laeger", ""),
            "<Lager><kWarenlager>4</kWarenlager><nPrio>0</nPrio><kLieferant>0</kLieferant>"
            "<kAnsprechpartner>0</kAnsprechpartner></Lager>");
  EXPECT_EQ(s->cell("SELECT DISTINCT kWarenLager FROM Auslieferung.tPicklistePos"), "4");
}

}  // namespace
