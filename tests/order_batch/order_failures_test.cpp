// A failed statement at any step of an order fails that order with the step's message and leaves
// the ERP exactly as it was; only the cleanup of a delivery may fail without failing the order.

#include "order_server.h"

namespace {

using namespace order_test;

// Injected faults are cleared after each test, also when an ASSERT ended it early. Table changes
// are not undone here, so a test that makes one takes it back itself, ahead of its first ASSERT.
struct OrderFailures : SuiteServer<OrderFailures> {
  void TearDown() override { s->erp.clearFaults(); }
};

// Each entry names part of a statement, how many matching statements pass before one fails, and
// the message the order must answer with. The address insert shows the count: with 0 the shipping
// address fails, with 1 that one passes and the billing address fails.
TEST_F(OrderFailures, EachFailingWriteStepRollsTheOrderBack) {
  expectEachStepFails(*s, "execute", writingOrder("8001"), {
      {"FROM dbo.tKunde WHERE cKundenNr", 0, "customer lookup failed"},
      {"Kunde.spKundeInsert", 0, "Kunde.spKundeInsert failed for 'K-FAIL'"},
      {"FROM dbo.tZahlungsart WHERE cName", 0, "payment method lookup failed"},
      {"UPDATE dbo.tLaufendeNummern", 0, "dbo.tLaufendeNummern has no row 3"},
      {"INSERT INTO Verkauf.tAuftrag (", 0, "failed to insert Verkauf.tAuftrag"},
      {"MERGE INTO Pos.tAuftragMapping", 0, "order mapping save failed"},
      {"INSERT INTO Verkauf.tAuftragAdresse", 0, "shipping address insert failed"},
      {"INSERT INTO Verkauf.tAuftragAdresse", 1, "billing address insert failed"},
      {"FROM dbo.tArtikel WHERE cArtNr", 1, "article lookup failed"},
      {"INSERT INTO Verkauf.tAuftragPosition", 0, "position insert failed"},
      {"INSERT INTO Verkauf.tAuftragPosition", 1, "position insert failed"},
      {"INSERT INTO Pos.tAuftragPositionMapping", 1, "position mapping insert failed"},
      {"INSERT INTO dbo.tZahlungsart (", 0, "payment method insert failed"},
      {"UPDATE dbo.tpk", 1, "dbo.tpk has no row for table 'tZahlungsart'"},
      {"INSERT INTO dbo.tZahlung (", 1, "payment insert failed"},
      {"FROM dbo.tWarenLager", 0,
       "No local warehouse (dbo.tWarenLager.nFulfillment = 0) found; set ZARN_KWARENLAGER explicitly."},
      {"INSERT INTO dbo.tSessionId", 0, "failed to open delivery session"},
      {"Auslieferung.spReserviereBestellpositionen", 0, "reserve_positions failed"},
      {"Auslieferung.spPicklistenUebernehmen", 0, "commit_picklists failed"},
      {"Auslieferung.spPicklistenAusliefern", 0, "deliver_picklists failed"},
      {"Verkauf.spAuftragEckdatenBerechnen", 0, "order totals calculation failed"},
  }, [&](const StepFailure& c) {
    // Equal snapshots would not tell a rollback from a commit whose writes were undone afterwards,
    // so the journal must hold no commit at all for the failed step.
    auto events = s->erp.journal(true);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const erp::JournalEntry& e) { return e.kind == "commit"; }),
              0)
        << c.match;
  });
}

// The procedure's error arrives only when the batch moves on to its next result.
TEST_F(OrderFailures, AProcedureFailingLaterInItsBatchFailsTheOrder) {
  // The fault sits on "moreresults", not "execute": the call itself succeeds, and a server that
  // stopped at the first result would never see the error.
  s->erp.injectFault(
      {"Auslieferung.spPicklistenAusliefern", "moreresults", 0, 1, 1, 0, "23000", "picklist conflict"});
  Snapshot before = snapshot(s->erp);
  json result = s->postOne(writingOrder("8020"));
  EXPECT_EQ(result, errorResult("8020", "deliver_picklists failed"));
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  // The reply names only the step. The ODBC state and the ERP's own text go to the server output,
  // which is where they are looked for.
  EXPECT_TRUE(s->server.waitForOutput("ODBC execute: 23000 - picklist conflict"));
}

// Here every statement succeeds and only the commit is refused, so the order must not be reported
// as booked just because its last statement went through.
TEST_F(OrderFailures, ARefusedCommitFailsTheOrder) {
  s->erp.exec("INSERT INTO main.standin_commit_veto (n) VALUES (1)");
  Snapshot before = snapshot(s->erp);
  s->erp.clearJournal();
  json result = s->postOne(writingOrder("8050"));
  // Both snapshots are taken while the veto row stands, so the row cannot show up as a difference
  // itself. It is deleted before the ASSERT below, which could leave the test and have later
  // commits refused.
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  s->erp.exec("DELETE FROM main.standin_commit_veto");
  EXPECT_EQ(result, errorResult("8050", "failed to commit transaction"));
  auto events = s->erp.journal(true);
  ASSERT_FALSE(events.empty());
  // The refused commit is the last event of the journal: nothing else is sent for this order after
  // it.
  EXPECT_EQ(events.back().kind, "commit");
  EXPECT_FALSE(events.back().ok);
  // The connection stays usable and no transaction is left open on it.
  EXPECT_EQ(s->postOne(writingOrder("8050")).value("status", ""), "OK");
  EXPECT_FALSE(s->server.waitForOutput("rolled back uncommitted transaction", 0));
}

// The sale is booked once and then sent again while its mapping lookup fails. Taking that failure
// for "no mapping" would book it a second time, so the order count must stay at 1.
TEST_F(OrderFailures, AFailedMappingLookupIsNotTakenForANewSale) {
  json order = fullOrder("8100");
  order["externalOrderNumber"] = "LOOKUP-1";
  ASSERT_EQ(s->postOne(order).value("status", ""), "OK");
  // Set only after the first booking, so that the fault meets the resent sale.
  s->erp.injectFault({"FROM Pos.tAuftragMapping m", "execute", 0, 1, 1});
  Snapshot before = snapshot(s->erp);
  EXPECT_EQ(s->postOne(order), errorResult("8100", "order mapping lookup failed"));
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'LOOKUP-1'"), "1");
}

// Whichever delivery step fails, the last three delivery statements must be the failed step, the
// discard of the picklists and the removal of the session, in that order.
TEST_F(OrderFailures, FailedDeliveryStepsStillDiscardAndCloseTheSession) {
  for (const char* step : {"Auslieferung.spReserviereBestellpositionen", "Auslieferung.spPicklistenUebernehmen",
                           "Auslieferung.spPicklistenAusliefern"}) {
    s->erp.clearFaults();
    s->erp.injectFault({step, "execute", 0, 1, 1});
    s->erp.clearJournal();
    EXPECT_EQ(s->postOne(fullOrder("8200")).value("status", ""), "ERROR") << step;
    std::vector<std::string> tail;
    for (const auto& e : s->erp.journal()) {
      if (e.sql.find("Auslieferung.") != std::string::npos || e.sql.find("dbo.tSessionId") != std::string::npos) {
        // Forty characters are enough to tell the statements apart: "{CALL
        // Auslieferung.spPicklistenVerwerfen" is exactly 40 long, while the DELETE is cut inside
        // its column name, hence "kSessio" below.
        tail.push_back(e.sql.substr(0, 40) + (e.ok ? " ok" : " failed"));
      }
    }
    // The size is unsigned, so with fewer than three entries the index size() - 3 would wrap
    // around to a huge number.
    ASSERT_GE(tail.size(), 3u) << step;
    EXPECT_NE(tail[tail.size() - 3].find(" failed"), std::string::npos) << step;
    EXPECT_EQ(tail[tail.size() - 2], "{CALL Auslieferung.spPicklistenVerwerfen ok") << step;
    EXPECT_EQ(tail.back(), "DELETE FROM dbo.tSessionId WHERE kSessio ok") << step;
  }
}

// A failed cleanup statement has rolled back the order's transaction (XACT_ABORT): the order
// fails whole instead of committing what follows it.
TEST_F(OrderFailures, FailedCleanupOfADeliveryFailsTheOrder) {
  // With both cleanup statements failing, the message of the discard is expected, as it is the
  // first of the two to run.
  struct Case {
    std::vector<const char*> failing;
    const char* message;
  } cases[] = {
      {{"{CALL Auslieferung.spPicklistenVerwerfen"}, "discard_picklists failed"},
      {{"DELETE FROM dbo.tSessionId"}, "failed to close delivery session"},
      {{"{CALL Auslieferung.spPicklistenVerwerfen", "DELETE FROM dbo.tSessionId"}, "discard_picklists failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    s->erp.clearFaults();
    for (const char* match : c.failing) s->erp.injectFault({match, "execute", 0, 1, 1});
    // The cases get the ids 8300, 8301 and 8302, so each answer can be matched to its own order.
    std::string id = std::to_string(8300 + n++);
    Snapshot before = snapshot(s->erp);
    EXPECT_EQ(s->postOne(fullOrder(id)), errorResult(id, c.message)) << c.failing[0];
    EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "") << c.failing[0];
  }
  s->erp.clearFaults();
  // Id 8300 failed in the first case and left nothing behind, so the same order can be booked now.
  EXPECT_EQ(s->postOne(fullOrder("8300")).value("status", ""), "OK");
}

TEST_F(OrderFailures, NoLocalWarehouseFailsBeforeASessionIsOpened) {
  s->erp.exec("UPDATE dbo.tWarenLager SET nFulfillment = 1 WHERE kWarenLager IN (3, 4, 5)");
  s->erp.clearJournal();
  Snapshot before = snapshot(s->erp);
  json result = s->postOne(fullOrder("8400"));
  // Compared before the warehouses are set back, because the restored rows would differ from the
  // snapshot, which was taken after the change.
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  s->erp.exec("UPDATE dbo.tWarenLager SET nFulfillment = 0 WHERE kWarenLager IN (3, 4, 5)");
  EXPECT_EQ(result.value("message", ""),
            "No local warehouse (dbo.tWarenLager.nFulfillment = 0) found; set ZARN_KWARENLAGER explicitly.");
  // Neither the insert nor the delete of a session was sent, so the warehouse is looked up before
  // a session is opened and there is nothing to clean up.
  EXPECT_EQ(s->statementsLike("dbo.tSessionId"), 0u);
}

// The order that meets the lost link fails whole; the link is connected again at once, so the
// next order of the batch lands.
TEST_F(OrderFailures, ALostConnectionFailsItsOrderAndTheNextLandsOnANewOne) {
  // The fault strikes once: order 8501 inserts positions as well, and it lands.
  s->erp.injectFault({"INSERT INTO Verkauf.tAuftragPosition", "lost", 0, 1, 1});
  // Earlier tests may have left orders in the ERP, so the check is on the growth: 12 orders before
  // must be 13 after, not 14.
  std::string orders = s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag");
  Reply reply = s->post(json::array({fullOrder("8500"), fullOrder("8501")}));
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.results.size(), 2u);
  EXPECT_EQ(reply.results[0].value("message", ""), "position insert failed");
  EXPECT_EQ(reply.results[1].value("status", ""), "OK");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftrag"), std::to_string(std::stoi(orders) + 1));
  // The mapping is found by the external id, which shows which of the two orders was kept, where
  // the count above shows only how many.
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kPosAuftrag = 8500"), "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kPosAuftrag = 8501"), "1");
  EXPECT_TRUE(s->server.running());
}

}  // namespace
