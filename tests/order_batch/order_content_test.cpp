// How the fields of a POS order land in the ERP: creation time, country, currency, addresses,
// positions, their mappings and delivery lines, and the delivery switch.

#include "order_server.h"

#include <ctime>

namespace {

using namespace order_test;

// Checks how single fields of an order are converted on their way into the ERP. Most tests take
// the small order from plainOrder, change one part of it, send it with postOk under a tag of its
// own and use the returned key to read the stored rows. Server and ERP are shared through the
// static s, so queries are limited to that key, and the journal is cleared before statements are
// counted. Two tests go further: one makes reading a position key fail, the other adds rows whose
// names differ only in case and blanks.
struct OrderContent : SuiteServer<OrderContent> {

  // Gives the local time in the very format the ERP returns for dErstellt. The fields have fixed
  // width and run from year to second, so comparing two such strings as text also compares them in
  // time. The fraction is always .000, matching stored times, which are cut to whole seconds.
  static std::string localNow() {
    time_t now = time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000", &t);
    return buf;
  }

  // The column name goes into the SQL text as it is, so pass only literal column names.
  static std::string orderCell(int k, const std::string& column) {
    return s->cell("SELECT " + column + " FROM Verkauf.tAuftrag WHERE kAuftrag = " + std::to_string(k));
  }
};

// A walk-in sale with one item, no delivery: the smallest order that writes everything else.
json plainOrder() {
  return json::parse(R"({"orderItems": [{"sku": "SKU-TEE"}], "payments": [{"amount": 1}],
                         "settings": {"deliver": false}})");
}

// A date counts only if it has the year-first form with a time; a blank or a T may separate the
// two. Fraction and Z are dropped without a time zone shift, so 14:07:09.250Z is stored as
// 14:07:09.000. Anything else, even a plain date, is replaced by the current time and does not
// fail the order.
TEST_F(OrderContent, CreationDateForms) {
  struct Case {
    json creationDate;  // null: absent
    const char* want;   // nullptr: the moment the order is taken
  } cases[] = {
      // The ERP reads the date as written under a day-first login language: 13 March stays 13 March
      // and 5 March is not taken for 3 May.
      {"2024-03-13 10:00:00", "2024-03-13 10:00:00.000"},
      {"2024-03-05 14:07:09", "2024-03-05 14:07:09.000"},
      {"2024-03-05T14:07:09", "2024-03-05 14:07:09.000"},
      {"2024-03-05T14:07:09.250Z", "2024-03-05 14:07:09.000"},
      {"2024-03-05", nullptr},
      {"05.03.2024 14:07", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    if (!c.creationDate.is_null()) order["creationDate"] = c.creationDate;
    // The server picks the fallback time itself, so its exact value is unknown. Reading the clock
    // before and after the post gives the range it must lie in.
    std::string before = localNow();
    int k = s->postOk(order, "DATE-" + std::to_string(n++));
    std::string after = localNow();
    std::string created = orderCell(k, "dErstellt");
    if (c.want) {
      EXPECT_EQ(created, c.want) << c.creationDate;
    } else {
      EXPECT_GE(created, before) << c.creationDate;
      EXPECT_LE(created, after) << c.creationDate;
    }
    // The payments carry the same moment.
    EXPECT_EQ(s->cell("SELECT dDatum FROM dbo.tZahlung WHERE kBestellung = " + std::to_string(k)), created);
  }
}

// Defaults apply only to absent fields: no country gives DE and no currency gives EUR, but an
// empty string is stored empty. Codes are raised to upper case, and a country without a known
// name, such as NL, uses its code as the name. The currency does not follow from the country; CHF
// is stored because the order says so.
TEST_F(OrderContent, CountryAndCurrency) {
  struct Case {
    json order;
    const char* shippingIso;
    const char* shippingCountry;
    const char* currency;
  } cases[] = {
      {json::object(), "DE", "Deutschland", "EUR"},
      {{{"shippingAddress", {{"countryIso", "at"}}}}, "AT", "Oesterreich", "EUR"},
      {{{"shippingAddress", {{"countryIso", "ch"}}}, {"currencyIso", "CHF"}}, "CH", "Schweiz", "CHF"},
      {{{"shippingAddress", {{"countryIso", "nl"}}}, {"currencyIso", ""}}, "NL", "NL", ""},
      {{{"shippingAddress", {{"countryIso", ""}}}}, "", "", "EUR"},
  };
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    // The update replaces whole top-level members, so the case's address and currency are added
    // while items, payments and settings stay as they were.
    order.update(c.order);
    int k = s->postOk(order, "COUNTRY-" + std::to_string(n++));
    EXPECT_EQ(orderCell(k, "cVersandlandISO"), c.shippingIso) << c.order;
    EXPECT_EQ(orderCell(k, "cWaehrung"), c.currency) << c.order;
    EXPECT_EQ(orderCell(k, "cVersandlandWaehrung"), c.currency) << c.order;
    EXPECT_EQ(s->erp.rows("SELECT cISO, cLand FROM Verkauf.tAuftragAdresse WHERE nTyp = 0 AND kAuftrag = " +
                          std::to_string(k)),
              (erp::Rows{{c.shippingIso, c.shippingCountry}}))
        << c.order;
  }
}

// Without a customer number the order is booked on customer 11 of the test data, in group 1. Name,
// street and town get a dash, while the postcode and the other missing fields stay empty. Both
// address types are written all the same.
TEST_F(OrderContent, WalkInOrderWithoutAddressesGetsTwoDefaultAddressRows) {
  int k = s->postOk(plainOrder(), "WALKIN");
  EXPECT_EQ(orderCell(k, "kKunde"), "11");
  EXPECT_EQ(orderCell(k, "cKundenNr"), "");
  EXPECT_EQ(orderCell(k, "kKundengruppe"), "1");
  EXPECT_EQ(s->erp.rows("SELECT nTyp, kKunde, cFirma, cAnrede, cTitel, cVorname, cName, cStrasse, cPLZ, cOrt, cLand, "
                        "cTel, cZusatz, cAdressZusatz, cMobil, cMail, cFax, cBundesland, cISO FROM "
                        "Verkauf.tAuftragAdresse WHERE kAuftrag = " + std::to_string(k) + " ORDER BY nTyp"),
            (erp::Rows{{"0", "11", "", "", "", "", "-", "-", "", "-", "Deutschland", "", "", "", "", "", "", "", "DE"},
                       {"1", "11", "", "", "", "", "-", "-", "", "-", "Deutschland", "", "", "", "", "", "", "", "DE"}}));
}

// The empty object has no settings, so delivery is on by default. With no positions there is
// nothing to deliver, and neither the warehouse nor a session may be touched. The row with the
// totals is still written, with a count of 0.
TEST_F(OrderContent, OrderWithoutItemsAndPaymentsIsStillCreated) {
  s->erp.clearJournal();
  int k = s->postOk(json::object(), "EMPTY");
  std::string key = std::to_string(k);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftragAdresse WHERE kAuftrag = " + key), "2");
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM Verkauf.tAuftragPosition WHERE kAuftrag = " + key), "0");
  EXPECT_EQ(s->cell("SELECT nAnzahlPositionen FROM Verkauf.tAuftragEckdaten WHERE kAuftrag = " + key), "0");
  // Both counts are unsigned, so their sum is 0 only if each of them is.
  EXPECT_EQ(s->statementsLike("dbo.tWarenLager") + s->statementsLike("dbo.tSessionId"), 0u);
}

TEST_F(OrderContent, PositionEdgeCases) {
  struct Case {
    json item;
    erp::Rows want;  // kArtikel, cArtNr, cName, cNameStandard, fAnzahl, fVkNetto, fMwSt, kSteuerklasse, nType,
                     // fRabatt, cHinweis, cEinheit
  } cases[] = {
      {{{"sku", "SKU-TEE"}},
       {{"100", "SKU-TEE", "SKU-TEE", "SKU-TEE", "1.0", "0.0", "19.0", "1", "1", "0.0", "", ""}}},
      {{{"priceGross", 119}, {"vat", 19}},
       {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "100.0", "19.0", "1", "0", "0.0", "", ""}}},
      {{{"priceGross", 119}, {"priceNet", 90}},
       {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "90.0", "19.0", "1", "0", "0.0", "", ""}}},
      {{{"vat", "7,0"}, {"priceGross", "10,70"}},
       {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "10.0", "7.0", "2", "0", "0.0", "", ""}}},
      {{{"vat", 14.99}}, {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "0.0", "14.99", "2", "0", "0.0", "", ""}}},
      {{{"vat", 15}}, {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "0.0", "15.0", "1", "0", "0.0", "", ""}}},
      {{{"vat", 0}}, {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "0.0", "0.0", "1", "0", "0.0", "", ""}}},
      {{{"vat", -5}}, {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "0.0", "-5.0", "1", "0", "0.0", "", ""}}},
      {{{"sku", "NOPE"}},
       {{std::nullopt, std::nullopt, "NOPE", "NOPE", "1.0", "0.0", "19.0", "1", "0", "0.0", "", ""}}},
      {json::object(),
       {{std::nullopt, std::nullopt, "Position", "Position", "1.0", "0.0", "19.0", "1", "0", "0.0", "", ""}}},
      {{{"sku", "sku-cup"}, {"name", "Becher"}, {"note", "rot"}, {"unit", "Stk"}, {"quantity", "3"},
        {"discountPercent", "2,5"}},
       {{"101", "sku-cup", "Becher", "Becher", "3.0", "0.0", "19.0", "1", "1", "2.5", "rot", "Stk"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    // The single case item replaces the whole list, so the query below returns exactly one row.
    order["orderItems"] = json::array({c.item});
    int k = s->postOk(order, "POS-" + std::to_string(n++));
    EXPECT_EQ(s->erp.rows("SELECT kArtikel, cArtNr, cName, cNameStandard, fAnzahl, round(fVkNetto, 9), fMwSt, "
                          "kSteuerklasse, nType, fRabatt, cHinweis, cEinheit FROM Verkauf.tAuftragPosition "
                          "WHERE kAuftrag = " + std::to_string(k)),
              c.want)
        << c.item;
  }
}

// Leading digits decide, as with order ids: 0017x maps to 17. The value 99999999999 exceeds the
// 32-bit limit of 2147483647 and must not be stored truncated. An unusable id costs only the
// mapping; the order is accepted in each case.
TEST_F(OrderContent, PositionMappings) {
  struct Case {
    json externalId;  // null: absent
    const char* mapped;
  } cases[] = {{"17", "17"}, {"0017x", "17"}, {"", nullptr}, {"abc", nullptr}, {"0", nullptr},
               {"-3", nullptr}, {"99999999999", nullptr}, {nullptr, nullptr}};
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    if (!c.externalId.is_null()) order["orderItems"][0]["externalId"] = c.externalId;
    int k = s->postOk(order, "PMAP-" + std::to_string(n++));
    // The mapping row is reached through its position, which is what ties it to the order under
    // test.
    erp::Rows rows = s->erp.rows(
        "SELECT m.kPosAuftragPosition, m.kShopSubShop FROM Pos.tAuftragPositionMapping m JOIN "
        "Verkauf.tAuftragPosition p ON p.kAuftragPosition = m.kAuftragPosition WHERE p.kAuftrag = " + std::to_string(k));
    if (c.mapped) {
      EXPECT_EQ(rows, (erp::Rows{{c.mapped, "4"}})) << c.externalId;
    } else {
      EXPECT_TRUE(rows.empty()) << c.externalId;
    }
  }
}

// The JSON library keeps object members sorted by key, so a comes before b although the text has
// them the other way round. An object therefore loses the sender's order; only an array preserves
// it.
TEST_F(OrderContent, ItemsGivenAsAnObjectComeInKeyOrder) {
  json order = plainOrder();
  order["orderItems"] = json::parse(R"({"b": {"name": "zweite"}, "a": {"name": "erste"}})");
  int k = s->postOk(order, "ITEMS-OBJECT");
  EXPECT_EQ(s->erp.rows("SELECT cName FROM Verkauf.tAuftragPosition WHERE kAuftrag = " + std::to_string(k) +
                        " ORDER BY kAuftragPosition"),
            (erp::Rows{{"erste"}, {"zweite"}}));
}

// Quantities are passed on with six decimals, so 0.333333333 becomes 0.333333. Zero and negative
// values are neither dropped nor corrected, and a missing quantity counts as 1.
TEST_F(OrderContent, QuantitiesInThePositionsDocument) {
  json order = plainOrder();
  order["settings"]["deliver"] = true;
  order["orderItems"] = json::parse(R"([{"quantity": 1.5}, {"quantity": "0.333333333"}, {"quantity": 0},
                                        {"quantity": -2}, {}])");
  int k = s->postOk(order, "QUANTITIES");
  erp::Rows keys = s->erp.rows("SELECT kAuftragPosition FROM Verkauf.tAuftragPosition WHERE kAuftrag = " +
                               std::to_string(k) + " ORDER BY kAuftragPosition");
  // The loop below reads five keys by index, so a different count has to stop the test.
  ASSERT_EQ(keys.size(), 5u);
  std::string want;
  const char* quantities[] = {"1.500000", "0.333333", "0.000000", "-2.000000", "1.000000"};
  for (size_t i = 0; i < 5; i++) {
    want += "<Bestellposition><kBestellPos>" + *keys[i][0] + "</kBestellPos><fAnzahl>" + quantities[i] +
            "</fAnzahl></Bestellposition>";
  }
  // Calls of earlier orders may still be recorded, so the last one is taken, which belongs to the
  // order just posted.
  EXPECT_EQ(s->callsOf("Auslieferung.spReserviereBestellpositionen").back().value("Bestellpositionen", ""), want);
  EXPECT_EQ(orderCell(k, "nKomplettAusgeliefert"), "1");
}

// Delivery is on unless it is switched off: missing settings or a missing switch mean yes. The
// switch need not be a boolean; the text 1 turns it on, the text no and the number 0 turn it off.
TEST_F(OrderContent, DeliverySwitch) {
  struct Case {
    json settings;  // null: absent
    bool delivered;
  } cases[] = {
      {nullptr, true},
      {json::object(), true},
      {{{"deliver", true}}, true},
      {{{"deliver", "1"}}, true},
      {{{"deliver", false}}, false},
      {{{"deliver", "no"}}, false},
      {{{"deliver", 0}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    if (c.settings.is_null()) {
      order.erase("settings");
    } else {
      order["settings"] = c.settings;
    }
    s->erp.clearJournal();
    int k = s->postOk(order, "DELIVER-" + std::to_string(n++));
    EXPECT_EQ(orderCell(k, "nKomplettAusgeliefert"), c.delivered ? "1" : "0") << c.settings;
    EXPECT_EQ(s->statementsLike("INSERT INTO dbo.tSessionId"), c.delivered ? 1u : 0u) << c.settings;
    // The four statements are the procedure calls that reserve, take over, deliver and discard the
    // picklists. With delivery off none of them may run.
    EXPECT_EQ(s->statementsLike("Auslieferung."), c.delivered ? 4u : 0u) << c.settings;
  }
}

// The fault strikes when the new key is fetched, after the insert itself has gone through. The
// order must then fail and roll back.
TEST_F(OrderContent, PositionWhoseKeyCannotBeReadFailsTheOrder) {
  // A position committed without its key would have neither a mapping nor a delivery line.
  const std::string insert =
      "DECLARE @t TABLE ([kAuftragPosition] INT);INSERT INTO Verkauf.tAuftragPosition (kArtikel, "
      "kAuftrag, cArtNr, nReserviert, cName, cHinweis, fAnzahl, fVkNetto, fMwSt, cNameStandard, "
      "kSteuerklasse, nType, cEinheit, fFaktor, kSteuerschluessel, fRabatt) OUTPUT "
      "inserted.kAuftragPosition INTO @t VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1.0, 3, ?);"
      "SELECT kAuftragPosition FROM @t";
  // Delivery and an item id are both set, so a server that carried on would go on to write a
  // mapping and look up the warehouse. The two counts at the end would reveal that.
  json order = plainOrder();
  order["settings"]["deliver"] = true;
  order["orderItems"][0]["externalId"] = "5";
  order["externalOrderNumber"] = "NO-KEY";
  // The fault is selected by the statement text above, so that text has to follow any change to
  // the server's insert. Otherwise the fault no longer matches and the order succeeds.
  s->erp.injectFault({insert, "fetch", 0, 1, 1});
  Snapshot before = snapshot(s->erp);
  s->erp.clearJournal();
  json result = s->postOne(order);
  s->erp.clearFaults();
  EXPECT_EQ(result.value("status", ""), "ERROR") << result.dump();
  EXPECT_EQ(result.value("message", ""), "position insert failed");
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
  EXPECT_EQ(s->statementsLike("Pos.tAuftragPositionMapping"), 0u);
  EXPECT_EQ(s->statementsLike("dbo.tWarenLager"), 0u);
}

// Customers, articles and payment methods are found as the ERP's collation compares: case folded
// beyond ASCII and trailing blanks ignored, so none of them is created a second time.
TEST_F(OrderContent, LookupsFindRowsAsTheErpCollationCompares) {
  // These rows give the lookups names with umlauts to find, since folding ASCII letters alone
  // would pass with the existing data. They are written outside any order and stay in the shared
  // ERP.
  s->erp.exec(
      "INSERT INTO dbo.tKunde (kKunde, cKundenNr, cName, kKundenGruppe, cKassenKunde) VALUES "
      "(12, 'K-ÜBER', 'Özdemir', 1, 'N');"
      "INSERT INTO dbo.tArtikel (kArtikel, cArtNr) VALUES (102, 'SKU-ÄRMEL');"
      "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (3, 'Überweisung');");
  // Each case spells customer, SKU and payment method differently from the stored row, by case,
  // trailing blanks or both, and names the keys that must be found anyway.
  struct Case {
    const char *customer, *sku, *method, *kKunde, *kArtikel, *kZahlungsart;
  } cases[] = {
      {"k-1000 ", "sku-tee ", "Bar ", "10", "100", "1"},
      {"k-über", "sku-ärmel  ", "ÜBERWEISUNG", "12", "102", "3"},
      {"K-ÜBER ", "SKU-Ärmel", "überweisung ", "12", "102", "3"},
  };
  const std::string customers = s->cell("SELECT COUNT(*) FROM dbo.tKunde");
  const std::string methods = s->cell("SELECT COUNT(*) FROM dbo.tZahlungsart");
  int n = 0;
  for (const Case& c : cases) {
    json order = plainOrder();
    order["customerNumber"] = c.customer;
    order["orderItems"][0]["sku"] = c.sku;
    order["payments"][0]["paymentMethodName"] = c.method;
    int k = s->postOk(order, "COLLATE-" + std::to_string(n++));
    const std::string key = std::to_string(k);
    EXPECT_EQ(orderCell(k, "kKunde"), c.kKunde) << c.customer;
    EXPECT_EQ(s->cell("SELECT kArtikel FROM Verkauf.tAuftragPosition WHERE kAuftrag = " + key), c.kArtikel) << c.sku;
    EXPECT_EQ(s->cell("SELECT kZahlungsart FROM dbo.tZahlung WHERE kBestellung = " + key), c.kZahlungsart)
        << c.method;
  }
  // A lookup that missed would quietly create a new customer or payment method and the order would
  // still succeed, so unchanged row counts are checked as well.
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tKunde"), customers);
  EXPECT_EQ(s->cell("SELECT COUNT(*) FROM dbo.tZahlungsart"), methods);
}

}  // namespace
