// Orders against an ERP that other users work in: a row they hold locked, procedures that
// return rows of their own before they end.

#include <chrono>

#include "order_server.h"

namespace {

using namespace order_test;
using Clock = std::chrono::steady_clock;

struct OrderBusyErp : SuiteServer<OrderBusyErp> {
  static support::EnvList environment() { return {{"MSSQL_QUERY_TIMEOUT", "1"}}; }
  void TearDown() override {
    s->erp.clearFaults();
    s->erp.setProcedureRowsets(false);
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An ERP user holds the order-number counter: the order waits one query timeout, fails whole
// with a message that says so, and a request that came meanwhile is answered right after it.
// Once the user is done, the next order lands on the same connection.
TEST_F(OrderBusyErp, AHeldRowTimesOutTheOrderAndTheNextOneLands) {
  erp::RowHold hold = s->erp.hold("dbo.tLaufendeNummern", "3");
  Snapshot before = snapshot(s->erp);
  s->erp.clearJournal();
  support::TlsClient orderClient, pairingClient;
  ASSERT_TRUE(orderClient.connect(s->server.port)) << orderClient.error;
  ASSERT_TRUE(pairingClient.connect(s->server.port)) << pairingClient.error;

  std::string body = json{{"orders", json::array({fullOrder("9001")})}}.dump();
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(orderClient.send("POST /v1/order HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
  // The order is logged before it goes to the database: from then on the loop waits.
  for (int waited = 0; countInFile(s->server, "logs/orders.log", " externalId=9001 ") == 0; waited += 2) {
    ASSERT_LT(waited, 5000) << s->server.output();
    usleep(2000);
  }
  ASSERT_TRUE(pairingClient.send("GET /v1/client?authCode=1 HTTP/1.1\r\n\r\n"));

  support::HttpReply orderReply = orderClient.readReply(10000);
  double orderSeconds = secondsSince(start);
  support::HttpReply pairingReply = pairingClient.readReply(10000);
  double pairingSeconds = secondsSince(start);
  ASSERT_TRUE(orderReply.complete);
  ASSERT_TRUE(pairingReply.complete);
  EXPECT_EQ(pairingReply.status, 200);
  EXPECT_GE(orderSeconds, 1.0);
  EXPECT_LT(orderSeconds, 2.0);
  EXPECT_LT(pairingSeconds - orderSeconds, 0.5);
  EXPECT_EQ(json::parse(orderReply.body),
            json::array({errorResult("9001", "ERP statement timed out after 1 s (MSSQL_QUERY_TIMEOUT)")}));
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_TRUE(s->server.waitForOutput("ODBC execute: HYT00 - Query timeout expired (0)")) << s->server.output();

  hold.end();
  EXPECT_EQ(s->postOne(fullOrder("9002")).value("status", ""), "OK");
  auto journal = s->erp.journal();
  ASSERT_GE(journal.size(), 2u);
  auto timedOut = std::find_if(journal.begin(), journal.end(), [](const erp::JournalEntry& e) {
    return e.outcome == "HYT00: Query timeout expired";
  });
  ASSERT_NE(timedOut, journal.end());
  EXPECT_NE(timedOut->sql.find("UPDATE dbo.tLaufendeNummern"), std::string::npos);
  EXPECT_EQ(journal.back().connection, timedOut->connection);
  EXPECT_TRUE(journal.back().ok);
}

// A held row that the order does not write does not stop it, though the order writes another
// row of the same table (the customer-number counter, beside the order-number counter).
TEST_F(OrderBusyErp, AHeldRowTheOrderDoesNotWriteDoesNotStopIt) {
  erp::RowHold hold = s->erp.hold("dbo.tLaufendeNummern", "6");
  EXPECT_EQ(s->postOne(fullOrder("9010")).value("status", ""), "OK");
}

// A delivery step that times out is not followed by the cleanup, which would wait as long again:
// the loop waits one query timeout.
TEST_F(OrderBusyErp, ATimedOutDeliveryStepSkipsTheCleanup) {
  s->erp.injectFault({"Auslieferung.spPicklistenUebernehmen", "wait", 0, 1, -1, 0, "HY000", s->erp.dir + "/never"});
  s->erp.injectFault({"Auslieferung.spPicklistenVerwerfen", "wait", 0, 1, -1, 0, "HY000", s->erp.dir + "/never"});
  Snapshot before = snapshot(s->erp);
  s->erp.clearJournal();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(s->postOne(fullOrder("9030")),
            errorResult("9030", "ERP statement timed out after 1 s (MSSQL_QUERY_TIMEOUT)"));
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_EQ(s->statementsLike("Auslieferung.spPicklistenVerwerfen"), 0u);
}

// Procedures that return a rowset before they end: each batch is read to its end, so the whole
// of their work is done and the order lands as without those rowsets.
TEST_F(OrderBusyErp, ProceduresThatReturnRowsOfTheirOwnStillWriteTheWholeOrder) {
  s->erp.setProcedureRowsets(true);
  int k = s->postOk(writingOrder("9020", "K-ROWSET"), "ROWSET-9020");
  ASSERT_GT(k, 0);
  std::string key = std::to_string(k);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tKunde WHERE cKundenNr = 'K-ROWSET'"), "1");
  EXPECT_EQ(s->cell("SELECT kKunde FROM Verkauf.tAuftrag WHERE kAuftrag = " + key),
            s->cell("SELECT kKunde FROM dbo.tKunde WHERE cKundenNr = 'K-ROWSET'"));
  EXPECT_EQ(s->cell("SELECT nAnzahlPositionen FROM Verkauf.tAuftragEckdaten WHERE kAuftrag = " + key), "2");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Auslieferung.tLieferschein WHERE kAuftrag = " + key), "1");
  EXPECT_EQ(s->cell("SELECT nKomplettAusgeliefert FROM Verkauf.tAuftrag WHERE kAuftrag = " + key), "1");
  for (const char* procedure : {"Kunde.spKundeInsert", "Verkauf.spAuftragEckdatenBerechnen",
                                "Auslieferung.spPicklistenAusliefern"}) {
    EXPECT_GE(s->callsOf(procedure).size(), 1u) << procedure;
  }
  // Each procedure's own rowset came first, and every later step of its batch ran.
  std::map<std::string, std::string> outcomes;
  for (const erp::JournalEntry& e : s->erp.journal()) {
    for (const char* procedure : {"Kunde.spKundeInsert", "Verkauf.spAuftragEckdatenBerechnen",
                                  "Auslieferung.spPicklistenAusliefern"}) {
      if (e.sql.find(procedure) != std::string::npos) outcomes[procedure] = e.outcome;
    }
  }
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                          {"Auslieferung.spPicklistenAusliefern", "1 rows, 0 affected, 1 rows"},
                          {"Kunde.spKundeInsert", "1 affected, 1 rows, 1 rows"},
                          {"Verkauf.spAuftragEckdatenBerechnen", "1 affected, 1 rows, 2 affected"},
                      }));
}

}  // namespace
