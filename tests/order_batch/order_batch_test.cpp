// POST /v1/order through the real server over TLS against the stand-in ERP: a whole order, re-sent
// orders, batches with a failing order, and the body forms.

#include "order_server.h"

namespace {

using namespace order_test;

// Posts order batches to a running server and checks every trace they leave: the reply, the ERP
// rows, the journal of SQL statements, the server's output and orders.log. Server and ERP are
// reached through the shared s, so traces of earlier tests can still be there; tests therefore use
// their own order numbers and compare with counts or snapshots taken beforehand. The first test is
// the exception: it expects literal keys and an exact procedure list, so it must run before
// another order is placed. A key needed for further queries is read back through the order's
// external number.
struct OrderBatch : SuiteServer<OrderBatch> {};

// AU-42 and the payment keys 500 and 501 come from counters in the ERP, so one more order placed
// ahead of this one would shift them. The generated order, position and session keys are read back
// instead and inserted into the expected values.
TEST_F(OrderBatch, FullOrderLandsWhole) {
  json order = fullOrder("4711");
  Reply reply = s->post(json::array({order}));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"4711","message":"","status":"OK"}])");

  // The reply carries no ERP key, so the order is found by its external number. All later queries
  // are tied to this key, which keeps rows of other orders out of the comparison.
  std::string k = s->cell("SELECT kAuftrag FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'BON-17'");
  // Rows are compared as text, which makes the number format part of the check: integer columns
  // read as 1, floating ones as 1.0. The final 1 in nKomplettAusgeliefert shows that delivery ran;
  // an order with delivery switched off keeps 0 there.
  EXPECT_EQ(s->erp.rows("SELECT cAuftragsNr, dErstellt, kBenutzer, kKunde, kBenutzerErstellt, nType, fFaktor, "
                        "kFirmaHistory, kSprache, cVersandlandWaehrung, fVersandlandWaehrungFaktor, "
                        "fFinanzierungskosten, cWaehrung, kPlattform, kShop, cKundenNr, cVersandlandISO, "
                        "kVersandArt, kZahlungsart, kKundengruppe, cExterneAuftragsnummer, nKomplettAusgeliefert "
                        "FROM Verkauf.tAuftrag WHERE kAuftrag = " + k),
            (erp::Rows{{"AU-42", "2024-03-05 14:07:09.000", "1", "10", "1", "1", "1.0", "2", "1", "CHF", "1.0", "0.0",
                        "CHF", "7", "2", "K-1000", "AT", "5", "1", "2", "BON-17", "1"}}));

  // Sorting by the generated key also fixes the insert order: the shipping address, nTyp 0, goes
  // in before the billing address, nTyp 1. Fields the order leaves out are stored as empty text; a
  // NULL would come back as nullopt and fail the comparison.
  EXPECT_EQ(s->erp.rows("SELECT nTyp, kKunde, cFirma, cAnrede, cTitel, cVorname, cName, cStrasse, cPLZ, cOrt, "
                        "cLand, cTel, cZusatz, cAdressZusatz, cMobil, cMail, cFax, cBundesland, cISO, "
                        "nZolldokumenteErforderlich FROM Verkauf.tAuftragAdresse WHERE kAuftrag = " + k +
                        " ORDER BY kAuftragAdresse"),
            (erp::Rows{{"0", "10", "", "", "", "", "Gruber", "Lager 5", "", "Hall", "Oesterreich", "", "", "", "",
                        "", "", "", "AT", "0"},
                       {"1", "10", "Gruber KG", "Herr", "Dr.", "Alois", "Gruber", "Hauptstr. 1", "6020", "Innsbruck",
                        "Oesterreich", "0512 1", "Hintereingang", "2. Stock", "0664 3", "a@gruber.at", "0512 2",
                        "Tirol", "AT", "0"}}));

  // The net price may be the result of dividing a gross price by the tax factor, so it is rounded
  // to nine places to keep floating-point noise out of the text comparison.
  erp::Rows positions = s->erp.rows(
      "SELECT kAuftragPosition, kArtikel, cArtNr, nReserviert, cName, cHinweis, fAnzahl, round(fVkNetto, 9), fMwSt, "
      "cNameStandard, kSteuerklasse, nType, cEinheit, fFaktor, kSteuerschluessel, fRabatt "
      "FROM Verkauf.tAuftragPosition WHERE kAuftrag = " + k + " ORDER BY kAuftragPosition");
  // This has to stop the test, because the next line dereferences the first cell of both rows.
  ASSERT_EQ(positions.size(), 2u);
  std::string p1 = *positions[0][0], p2 = *positions[1][0];
  // The second item shows the fallbacks: its SKU stands in for the name in both name columns, and
  // note and unit are empty text. The tax class follows the rate, 1 for 19 percent and 2 for 7
  // percent.
  EXPECT_EQ(positions, (erp::Rows{{p1, "100", "SKU-TEE", "1", "Tee", "heiss", "2.0", "5.0", "19.0", "Tee", "1", "1",
                                   "Tasse", "1.0", "3", "0.0"},
                                  {p2, "101", "SKU-CUP", "1", "SKU-CUP", "", "1.5", "10.0", "7.0", "SKU-CUP", "2",
                                   "1", "", "1.0", "3", "10.0"}}));

  // The numeric form of externalId is stored together with the shop key 4. This pair is what a
  // re-sent order is later recognised by.
  EXPECT_EQ(s->erp.rows("SELECT kPosAuftrag, kShopSubShop, kAuftrag FROM Pos.tAuftragMapping WHERE kAuftrag = " + k),
            (erp::Rows{{"4711", "4", k}}));
  EXPECT_EQ(s->erp.rows("SELECT kAuftragPosition, kPosAuftragPosition, kShopSubShop FROM Pos.tAuftragPositionMapping "
                        "WHERE kAuftragPosition IN (" + p1 + ", " + p2 + ") ORDER BY kAuftragPosition"),
            (erp::Rows{{p1, "1", "4"}, {p2, "2", "4"}}));
  // Both payments carry the order's creation time and its external number as transaction id. Their
  // keys are consecutive because each payment draws the next number from the tZahlung counter.
  EXPECT_EQ(s->erp.rows("SELECT kZahlung, cName, dDatum, fBetrag, kBenutzer, kZahlungsart, cExternalTransactionId "
                        "FROM dbo.tZahlung WHERE kBestellung = " + k + " ORDER BY kZahlung"),
            (erp::Rows{{"500", "Bar", "2024-03-05 14:07:09.000", "10.0", "1", "1", "BON-17"},
                       {"501", "EC-Karte", "2024-03-05 14:07:09.000", "6.41", "1", "2", "BON-17"}}));

  // The picklist procedures, in order, with their exact documents, then the totals.
  EXPECT_EQ(s->erp.rows("SELECT cProcedure FROM main.standin_call WHERE cProcedure NOT LIKE 'Kunde.%' ORDER BY kCall"),
            (erp::Rows{{"Auslieferung.spReserviereBestellpositionen"}, {"Auslieferung.spPicklistenUebernehmen"},
                       {"Auslieferung.spPicklistenAusliefern"}, {"Auslieferung.spPicklistenVerwerfen"},
                       {"Verkauf.spAuftragEckdatenBerechnen"}}));
  json reserve = s->callsOf("Auslieferung.spReserviereBestellpositionen").at(0);
  // The session key is generated, so it is taken from the first call and then demanded in the
  // three that follow. That proves all four procedures work on the same session.
  int session = reserve["kSessionId"].get<int>();
  // The documents are compared as exact strings, so element order and number format count:
  // quantities have six decimals, 1.5 becoming 1.500000, and the positions appear in the order
  // they were inserted.
  EXPECT_EQ(reserve, json({{"Bestellpositionen", "<Bestellposition><kBestellPos>" + p1 +
                                                     "</kBestellPos><fAnzahl>2.000000</fAnzahl></Bestellposition>"
                                                     "<Bestellposition><kBestellPos>" + p2 +
                                                     "</kBestellPos><fAnzahl>1.500000</fAnzahl></Bestellposition>"},
                           {"Laeger", "<Lager><kWarenlager>3</kWarenlager><nPrio>0</nPrio><kLieferant>0</kLieferant>"
                                      "<kAnsprechpartner>0</kAnsprechpartner></Lager>"},
                           {"Warenlagereingaenge", nullptr},
                           {"nOptions", 258},
                           {"kBenutzer", 1},
                           {"kSessionId", session}}));
  EXPECT_EQ(s->callsOf("Auslieferung.spPicklistenUebernehmen").at(0),
            json({{"Bestellungen", "<Bestellung><kBestellung>" + k + "</kBestellung></Bestellung>"},
                  {"kBenutzer", 1},
                  {"nTeillieferung", 0},
                  {"kSessionId", session}}));
  // The shipping method 5 is the same value as kVersandArt in the order row, and the weight is
  // sent as zero.
  EXPECT_EQ(s->callsOf("Auslieferung.spPicklistenAusliefern").at(0),
            json({{"xHinweise", nullptr},
                  {"Pakete", "<Paket><kBestellung>" + k + "</kBestellung><kVersandart>5</kVersandart>"
                             "<fGewicht>0.000000</fGewicht></Paket>"},
                  {"nOptions", 2},
                  {"kBenutzer", 1},
                  {"kSessionId", session}}));
  EXPECT_EQ(s->callsOf("Auslieferung.spPicklistenVerwerfen").at(0), json({{"kBenutzer", 1}, {"kSessionId", session}}));
  EXPECT_EQ(s->erp.rows("SELECT kAuftragPosition, kWarenLager, fAnzahl, nStatus FROM Auslieferung.tPicklistePos "
                        "WHERE kAuftrag = " + k + " ORDER BY kAuftragPosition"),
            (erp::Rows{{p1, "3", "2.0", "3"}, {p2, "3", "1.5", "3"}}));
  // The session row exists only while the delivery runs. Since it is gone by now, the journal is
  // the one place left to see what was inserted, which is why the check below searches there.
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tSessionId"), "0");
  auto journal = s->erp.journal();
  auto opened = std::find_if(journal.begin(), journal.end(), [](const erp::JournalEntry& e) {
    return e.sql.find("INSERT INTO dbo.tSessionId (") != std::string::npos;
  });
  // The iterator is dereferenced next, so a missing insert has to end the test here.
  ASSERT_NE(opened, journal.end());
  EXPECT_EQ(opened->params.at(0).s, "varudud");

  // Worked through: 2 x 5.00 is 10.00 net and 11.90 gross at 19 percent; 1.5 x 10.00 less 10
  // percent is 13.50 net and 14.445 gross at 7 percent. Together that is 23.5 net and 26.345
  // gross. The payments of 10.00 and 6.41 add up to 16.41, and need not cover the gross total.
  EXPECT_EQ(s->erp.rows("SELECT round(fWertNetto, 6), round(fWertBrutto, 6), round(fZahlung, 6), nAnzahlPositionen "
                        "FROM Verkauf.tAuftragEckdaten WHERE kAuftrag = " + k),
            (erp::Rows{{"23.5", "26.345", "16.41", "2"}}));

  // With true the journal also lists transaction events. A successful commit as the very last
  // entry means that no statement ran after it, outside the transaction.
  auto events = s->erp.journal(true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "commit");
  EXPECT_TRUE(events.back().ok);

  EXPECT_TRUE(s->server.waitForOutput("order AU-42 (kAuftrag=" + k + ") created for externalId=4711"));
  EXPECT_TRUE(s->server.waitForOutput("POST /v1/order: 1 order(s), 1 OK, 0 ERROR"));
  // The log line ends with the whole order as compact JSON. Searching up to the line break proves
  // that nothing is cut off or appended, and the count of 1 that it is logged once.
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=4711 " + order.dump() + "\n"), 1);
}

// The second post finds the mapping written by the first and answers OK from it, so a till that
// missed the reply can send the order again without creating a duplicate.
TEST_F(OrderBatch, ReSentOrderReturnsTheFirstOrderAndWritesNothing) {
  json order = fullOrder("4712");
  order["externalOrderNumber"] = "BON-RESEND";
  ASSERT_EQ(s->postOne(order).value("status", ""), "OK");
  std::string k = s->cell("SELECT kAuftrag FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'BON-RESEND'");
  std::string number = s->cell("SELECT cAuftragsNr FROM Verkauf.tAuftrag WHERE kAuftrag = " + k);

  Snapshot before = snapshot(s->erp);
  // Clearing here leaves only the second post in the journal, so its size can be checked exactly.
  s->erp.clearJournal();
  Reply again = s->post(json::array({order}));
  EXPECT_EQ(again.body, R"([{"externalOrderId":"4712","message":"","status":"OK"}])");
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  // Only the lookup ran: no defaults, no transaction.
  auto journal = s->erp.journal(true);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_NE(journal[0].sql.find("FROM Pos.tAuftragMapping m"), std::string::npos);
  // The re-sent order prints the same line as the original, with the number and key of the first
  // order. Two matches therefore mean two successful answers, not two orders.
  EXPECT_EQ(s->server.countInOutput("order " + number + " (kAuftrag=" + k + ") created for externalId=4712"), 2);
}

TEST_F(OrderBatch, MappingLookupTakesTheHighestOrderAndToleratesAMissingOrderRow) {
  // For id 900 the rows of shop 4 offer 12, 15 and NULL, so 15 wins; 777 is higher but belongs to
  // shop 9 and must not be picked. No order row exists for 15, so the output below has an empty
  // order number, visible as two blanks after the word order.
  s->erp.exec("INSERT INTO Pos.tAuftragMapping (kPosAuftrag, kShopSubShop, kAuftrag) VALUES "
              "(900, 4, 12), (900, 4, 15), (900, 4, NULL), (900, 9, 777), (901, 4, 0)");
  // Taken after the insert above, so the prepared mappings do not count as a difference.
  Snapshot before = snapshot(s->erp);
  json order = fullOrder("900");
  EXPECT_EQ(s->postOne(order).value("status", ""), "OK");
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_TRUE(s->server.waitForOutput("order  (kAuftrag=15) created for externalId=900"));

  // A mapping whose key is 0 is no mapping: the order is created and the pair points to it.
  order = fullOrder("901");
  order["externalOrderNumber"] = "BON-901";
  ASSERT_EQ(s->postOne(order).value("status", ""), "OK");
  std::string k = s->cell("SELECT kAuftrag FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = 'BON-901'");
  // Exactly one row may come back: the unusable 0 must be gone, not joined by a second mapping for
  // the same id.
  EXPECT_EQ(s->erp.rows("SELECT kAuftrag FROM Pos.tAuftragMapping WHERE kPosAuftrag = 901"), (erp::Rows{{k}}));
}

// The id is read as a number from its leading digits, so 17abc gives 17 and 0018 gives 18. Ids
// that start with something else, or give zero or less, have no mapping, yet the order is still
// created.
TEST_F(OrderBatch, PosOrderIdsThatAreNotLookedUpOrMapped) {
  struct Case {
    json externalId;  // null: absent
    const char* tag;
    bool mapped;
    int posId;
  } cases[] = {
      {"17abc", "ID-17ABC", true, 17},
      {"0018", "ID-0018", true, 18},
      {"A-19", "ID-A19", false, 0},
      {"0", "ID-0", false, 0},
      {"-20", "ID-MINUS", false, 0},
      {"", "ID-EMPTY", false, 0},
      {nullptr, "ID-ABSENT", false, 0},
  };
  for (const Case& c : cases) {
    json order = fullOrder("x");
    if (c.externalId.is_null()) {
      // Absent has to mean erased: a null externalId is rejected as not being a string.
      order.erase("externalId");
    } else {
      order["externalId"] = c.externalId;
    }
    s->erp.clearJournal();
    order["externalOrderNumber"] = c.tag;
    json result = s->postOne(order);
    // The reply echoes the id exactly as sent, 17abc and not 17, because the caller matches
    // results by it. An absent id is answered with an empty string.
    EXPECT_EQ(result, json({{"externalOrderId", c.externalId.is_null() ? "" : c.externalId}, {"message", ""},
                            {"status", "OK"}}));
    std::string k = s->cell(std::string("SELECT kAuftrag FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer = '") +
                            c.tag + "'");
    EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kAuftrag = " + k), c.mapped ? "1" : "0") << c.tag;
    if (c.mapped) {
      EXPECT_EQ(s->cell("SELECT kPosAuftrag FROM Pos.tAuftragMapping WHERE kAuftrag = " + k), std::to_string(c.posId));
    }
    // A usable id costs two statements on the table, the lookup and the insert; an unusable one
    // costs none, so not even a lookup is tried. The test's own queries above are not counted, or
    // the unmapped cases could not reach 0.
    EXPECT_EQ(s->statementsLike("Pos.tAuftragMapping"), c.mapped ? 2u : 0u) << c.tag;
  }
}

// Each order has its own transaction: the failing one is undone completely, including the counters
// it advanced, while its neighbours are committed.
TEST_F(OrderBatch, SecondOfThreeFailsAndLeavesNoTrace) {
  int orderLogLines = countInFile(s->server, "logs/orders.log", " externalId=");
  std::string lastNumber = s->cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = 3");
  std::string nextPayment = s->cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlung'");
  std::string nextMethod = s->cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlungsart'");
  std::string reserveCalls = s->cell("SELECT COUNT(*) FROM main.standin_call WHERE cProcedure LIKE '%Reserviere%'");

  json first = fullOrder("5001"), second = fullOrder("5002"), third = fullOrder("5003");
  first["externalOrderNumber"] = "B3-1";
  third["externalOrderNumber"] = "B3-3";
  // The failing order creates a customer and a payment method and reserves its positions before
  // its delivery fails.
  second["externalOrderNumber"] = "B3-2";
  second["customerNumber"] = "K-NEU";
  second["payments"][0]["paymentMethodName"] = "Gutschein";
  // By now the second order has written nearly everything, which makes its rollback worth
  // checking. The fault must spare the first and third order, as the reply expected below shows.
  s->erp.injectFault({"Auslieferung.spPicklistenAusliefern", "execute", 0, 1, 1, 1});

  Reply reply = s->post(json::array({first, second, third}));
  // The ERP is shared, so the fault is removed before any assertion can end the test early.
  s->erp.clearFaults();
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"5001","message":"","status":"OK"},)"
                        R"({"externalOrderId":"5002","message":"deliver_picklists failed","status":"ERROR"},)"
                        R"({"externalOrderId":"5003","message":"","status":"OK"}])");
  EXPECT_TRUE(s->server.waitForOutput("order externalId=5002 failed: deliver_picklists failed"));
  EXPECT_TRUE(s->server.waitForOutput("POST /v1/order: 3 order(s), 2 OK, 1 ERROR"));
  // Orders are logged whether or not they succeed, so the failed one adds a line as well: three
  // orders, three lines.
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId="), orderLogLines + 3);
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=5002 "), 1);

  // Consecutive keys and numbers for the two orders that landed: the failed one gave its back.
  erp::Rows orders = s->erp.rows("SELECT kAuftrag, cAuftragsNr FROM Verkauf.tAuftrag WHERE cExterneAuftragsnummer "
                                 "LIKE 'B3-%' ORDER BY kAuftrag");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(std::stoi(*orders[1][0]), std::stoi(*orders[0][0]) + 1);
  // The counter holds the last number given out. If it stood at 50, the two orders must get AU-51
  // and AU-52 with no gap for the failed one.
  EXPECT_EQ(*orders[0][1], "AU-" + std::to_string(std::stoi(lastNumber) + 1));
  EXPECT_EQ(*orders[1][1], "AU-" + std::to_string(std::stoi(lastNumber) + 2));
  EXPECT_EQ(s->cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = 3"),
            std::to_string(std::stoi(lastNumber) + 2));
  // Two orders with two payments each move the counter by 4; the failed order's draws are rolled
  // back.
  EXPECT_EQ(s->cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlung'"), std::to_string(std::stoi(nextPayment) + 4));
  EXPECT_EQ(s->cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlungsart'"), nextMethod);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tKunde WHERE cKundenNr = 'K-NEU'"), "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tZahlungsart WHERE cName = 'gutschein'"), "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Pos.tAuftragMapping WHERE kPosAuftrag = 5002"), "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tZahlung WHERE kBestellung NOT IN (SELECT kAuftrag FROM Verkauf.tAuftrag)"),
            "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM main.standin_call WHERE cProcedure LIKE '%Reserviere%'"),
            std::to_string(std::stoi(reserveCalls) + 2));
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Auslieferung.tPicklistePos WHERE kAuftrag NOT IN (" + *orders[0][0] + ", " +
                    *orders[1][0] + ") AND kAuftrag IN (SELECT kAuftrag FROM Verkauf.tAuftrag WHERE "
                    "cExterneAuftragsnummer LIKE 'B3-%')"),
            "0");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tSessionId"), "0");
}

// These bodies are all valid JSON, so they are answered with 200 and an empty list, even where the
// top level or the orders member has the wrong type.
TEST_F(OrderBatch, BodiesWithoutOrders) {
  for (const char* body : {"{}", R"({"orders": {}})", "[]", R"({"orders": "x"})", " \"text\" ", R"({"orders": []})"}) {
    // Each body produces the same output line, so waiting for the text alone would be satisfied by
    // the previous round. The count has to rise by one.
    int before = s->server.countInOutput("POST /v1/order: no orders in body");
    Reply reply = s->postRaw(body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, "[]") << body;
    EXPECT_TRUE(s->waitForCount("POST /v1/order: no orders in body", before + 1)) << body;
  }
}

TEST_F(OrderBatch, BodiesThatAreNotJson) {
  // This body is well-formed; it is refused for its nesting of 100003 levels, three of them from
  // the object, the array and the order around the brackets.
  std::string deep = "{\"orders\":[{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  // Trailing text, comments and an unclosed object are refused too, so parsing is strict and
  // covers the whole body. The answer is 500, but its body is still an empty list.
  for (const std::string& body : {std::string("plain text"), std::string(""), std::string("{\"orders\": [] } x"),
                                  std::string("{\"orders\": [ /* c */ ]}"), std::string("{\"orders\": [}"), deep}) {
    int summaries = s->server.countInOutput("POST /v1/order:");
    int logged = countInFile(s->server, "logs/orders.log", " externalId=");
    Reply reply = s->postRaw(body);
    EXPECT_EQ(reply.status, 500) << body.substr(0, 40);
    EXPECT_EQ(reply.body, "[]") << body.substr(0, 40);
    EXPECT_EQ(s->server.countInOutput("POST /v1/order:"), summaries) << body.substr(0, 40);
    EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId="), logged);
  }
  // The deep body could exhaust the stack of a recursive parser, which would take the whole
  // process down and not just the request.
  EXPECT_TRUE(s->server.running());
}

// A bad element gets its own error at its own place in the reply and does not stop the valid order
// after it. The number 4711 is not converted to a string, and its result carries an empty id. Only
// the valid order reaches orders.log.
TEST_F(OrderBatch, ElementsThatCannotBeOrdersFailAlone) {
  int logged = countInFile(s->server, "logs/orders.log", " externalId=");
  json good = fullOrder("6001");
  good["externalOrderNumber"] = "EL-OK";
  Reply reply = s->post(json::array({5, json::parse(R"({"externalId": 4711})"), nullptr,
                                     json::parse(R"({"externalId": null})"), good}));
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"","message":"order is not a JSON object","status":"ERROR"},)"
                        R"({"externalOrderId":"","message":"externalId is not a string","status":"ERROR"},)"
                        R"({"externalOrderId":"","message":"order is not a JSON object","status":"ERROR"},)"
                        R"({"externalOrderId":"","message":"externalId is not a string","status":"ERROR"},)"
                        R"({"externalOrderId":"6001","message":"","status":"OK"}])");
  EXPECT_TRUE(s->server.waitForOutput("order externalId= failed: externalId is not a string"));
  EXPECT_TRUE(s->server.waitForOutput("POST /v1/order: 5 order(s), 1 OK, 4 ERROR"));
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId="), logged + 1);
}

// Wrong types surface as the JSON library's own exception text: error 302 when a value is read as
// a string, 306 when a member is looked up in something that is no object. A field set to null
// therefore fails, while a missing one gets its default.
TEST_F(OrderBatch, FieldsOfTheWrongJsonTypeFailTheirOrderWithTheLibraryMessage) {
  struct Case {
    const char* field;
    json value;
    const char* message;
  } cases[] = {
      {"creationDate", 20240305, "[json.exception.type_error.302] type must be string, but is number"},
      {"shippingAddress", nullptr, "[json.exception.type_error.306] cannot use value() with null"},
      {"billingAddress", "x", "[json.exception.type_error.306] cannot use value() with string"},
      {"currencyIso", true, "[json.exception.type_error.302] type must be string, but is boolean"},
      {"orderItems", json::array({7}), "[json.exception.type_error.306] cannot use value() with number"},
      {"orderItems", json::array({json::object({{"externalId", 17}})}),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"payments", json::array({json::object({{"paymentMethodName", nullptr}})}),
       "[json.exception.type_error.302] type must be string, but is null"},
  };
  for (const Case& c : cases) {
    json order = fullOrder("7001");
    order["customerNumber"] = "K-TYPES";  // would be created
    order[c.field] = c.value;
    // The unknown customer number makes this comparison sharper: a customer row that outlived the
    // failed order would show up as a difference.
    Snapshot before = snapshot(s->erp);
    json result = s->postOne(order);
    EXPECT_EQ(result, json({{"externalOrderId", "7001"}, {"message", c.message}, {"status", "ERROR"}})) << c.field;
    EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "") << c.field;
  }
}

}  // namespace
