// A statement of an order whose rows cannot be read fails the order like a failed statement:
// rows missing from a lookup are never taken for rows that do not exist.

#include "order_server.h"

namespace {

using namespace order_test;

struct OrderFetchFailures : SuiteServer<OrderFetchFailures> {
  void TearDown() override { s->erp.clearFaults(); }
};

// The statement itself runs and only the reading of its rows breaks. skip passes over that many
// matching statements first, so 0 hits the first one.
erp::Fault fetchFault(const char* match, int skip = 0) { return {match, "fetch", 0, 1, 1, skip}; }

// Both ways of finding a customer are covered: by number, and the walk-in customer when the order
// names none. If the unread row were taken for a missing one, a second customer would be created
// and the count would rise from 1 to 2.
TEST_F(OrderFetchFailures, UnreadCustomerIsNotCreatedAgain) {
  json named = fullOrder("8101");
  json walkIn = fullOrder("8102");
  // Without a customer number the order looks for the customer marked in cKassenKunde.
  walkIn.erase("customerNumber");
  struct Case {
    const char* match;
    json order;
    const char* customers;  // the customers that must stay alone
  } cases[] = {
      {"FROM dbo.tKunde WHERE cKundenNr", named, "SELECT COUNT(*) FROM dbo.tKunde WHERE cKundenNr = 'K-1000'"},
      {"FROM dbo.tKunde WHERE cKassenKunde", walkIn, "SELECT COUNT(*) FROM dbo.tKunde WHERE cKassenKunde = 'Y'"},
  };
  for (const Case& c : cases) {
    // Armed for a single hit: the second post of the same order goes through below without the
    // fault being cleared.
    s->erp.injectFault(fetchFault(c.match));
    Snapshot before = snapshot(s->erp);
    json result = s->postOne(c.order);
    EXPECT_EQ(result, errorResult(c.order["externalId"], "customer lookup failed")) << c.match;
    EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "") << c.match;
    EXPECT_EQ(s->cell(c.customers), "1") << c.match;
    // Read again, the customer is found and used.
    json again = s->postOne(c.order);
    EXPECT_EQ(again.value("status", ""), "OK") << again.dump();
    EXPECT_EQ(s->cell(c.customers), "1") << c.match;
  }
}

// The sale is posted three times: booked, refused while its mapping cannot be read, then answered
// from the mapping.
TEST_F(OrderFetchFailures, UnreadMappingDoesNotBookAResentSaleTwice) {
  json sale = fullOrder("8110");
  sale["externalOrderNumber"] = "RESENT-8110";
  json first = s->postOne(sale);
  ASSERT_EQ(first.value("status", ""), "OK") << first.dump();

  s->erp.injectFault(fetchFault("FROM Pos.tAuftragMapping m"));
  Snapshot before = snapshot(s->erp);
  EXPECT_EQ(s->postOne(sale), errorResult("8110", "order mapping lookup failed"));
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");

  s->erp.clearFaults();
  // The whole reply has to equal the first one, so the resent sale is answered with the booking it
  // already has. Together with the count of 1 this shows that neither resend created an order.
  EXPECT_EQ(s->postOne(sale), first);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'RESENT-8110'"), "1");
}

// A lookup that finds nothing and then fails to read its (empty) result is not "not found": no
// second customer, no second booking of a sale.
TEST_F(OrderFetchFailures, AFailedLookupWithoutRowsIsNotTakenForNotFound) {
  struct Case {
    const char* match;
    const char* id;
    const char* customerNumber;
    const char* message;
  } cases[] = {
      {"FROM dbo.tKunde WHERE cKundenNr", "8130", "K-NEW-8130", "customer lookup failed"},
      {"FROM Pos.tAuftragMapping m", "8131", "K-1000", "order mapping lookup failed"},
  };
  for (const Case& c : cases) {
    s->erp.clearFaults();
    s->erp.injectFault(fetchFault(c.match));
    json order = fullOrder(c.id);
    order["customerNumber"] = c.customerNumber;
    Snapshot before = snapshot(s->erp);
    EXPECT_EQ(s->postOne(order), errorResult(c.id, c.message)) << c.match;
    EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "") << c.match;
  }
}

// Every other statement of an order that answers with rows.
TEST_F(OrderFetchFailures, EachUnreadResultFailsTheOrderWithItsStep) {
  // The customer number is one of its own for this table, and the first row expects it in the
  // message of spKundeInsert, the step that runs for a customer not yet in the ERP.
  expectEachStepFails(*s, "fetch", writingOrder("8120", "K-FETCH"), {
      {"Kunde.spKundeInsert", 0, "Kunde.spKundeInsert failed for 'K-FETCH'"},
      {"FROM dbo.tZahlungsart WHERE cName", 0, "payment method lookup failed"},
      {"UPDATE dbo.tLaufendeNummern", 0, "dbo.tLaufendeNummern has no row 3"},
      {"INSERT INTO Verkauf.tAuftrag (", 0, "failed to insert Verkauf.tAuftrag"},
      {"FROM dbo.tArtikel WHERE cArtNr", 1, "article lookup failed"},
      {"INSERT INTO Verkauf.tAuftragPosition", 1, "position insert failed"},
      {"UPDATE dbo.tpk", 1, "dbo.tpk has no row for table 'tZahlungsart'"},
      {"FROM dbo.tWarenLager", 0,
       "No local warehouse (dbo.tWarenLager.nFulfillment = 0) found; set ZARN_KWARENLAGER explicitly."},
      {"INSERT INTO dbo.tSessionId", 0, "failed to open delivery session"},
      {"Auslieferung.spPicklistenAusliefern", 0, "deliver_picklists failed"},
  }, [](const StepFailure&) {});
  // One line for each of the 10 rows above. It is a lower bound because the other tests of this
  // suite inject fetch faults too and may have written the same line to the same output.
  EXPECT_GE(s->server.countInOutput("ODBC fetch: HY000 - injected fault"), 10);
}

}  // namespace
