#include "orders/customers.h"

#include "intake_fixture.h"

using namespace pos;

namespace {

using nlohmann::json;

struct CustomersTest : IntakeTest {
  const OrderDefaults defaults{1, 2, 9, 7};  // default customer group 9

  // Column values of the table-type rows that Kunde.spKundeInsert was given, in call order.
  std::vector<std::string> given(const std::string& column) const {
    std::vector<std::string> values;
    // SQL NULL becomes the text <NULL>, so a test that expects "" also proves that an empty string
    // was passed and not NULL.
    for (const auto& row : erp.rows("SELECT " + column + " FROM dbo.TYPE_spkundeInsert ORDER BY kCall"))
      values.push_back(row[0].value_or("<NULL>"));
    return values;
  }
};

// Only a NULL group falls back to the default 9. A stored 0 is a value like any other and is
// returned as 0.
TEST_F(CustomersTest, KnownNumberIsBookedOnItsCustomerAndGroup) {
  erp.exec("INSERT INTO dbo.tKunde (kKunde, cKundenNr, kKundenGruppe) VALUES "
           "(10, 'K-1', 3), (11, 'K-NULL', NULL), (12, 'K-0', 0)");
  struct Case {
    const char* number;
    CustomerRef expected;
  };
  const Case cases[] = {{"K-1", {10, 3}}, {"K-NULL", {11, 9}}, {"K-0", {12, 0}}};
  begin();
  // Cleared after begin(), so that the seeding does not count and the journal starts with the
  // first lookup.
  erp.clearJournal();
  for (const Case& c : cases) {
    CustomerRef ref = resolveCustomer(conn(), {{"customerNumber", c.number}}, settings, defaults);
    EXPECT_EQ(ref.kKunde, c.expected.kKunde) << c.number;
    EXPECT_EQ(ref.kKundenGruppe, c.expected.kKundenGruppe) << c.number;
  }
  commit();
  // Nothing but the three lookups ran.
  auto journal = erp.journal();
  // One statement per case: the group comes with the same row as the key, and the number is bound
  // as a parameter, so the text is equal for all three.
  ASSERT_EQ(journal.size(), 3u);
  for (const auto& entry : journal)
    EXPECT_EQ(entry.sql, "SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?");
}

// The second call runs in the same transaction and must find the row the first one has just
// inserted, before any commit. Otherwise two orders of one new customer would create it twice.
TEST_F(CustomersTest, UnknownNumberCreatesANamedCustomerOnce) {
  json order = {{"customerNumber", "K-77"}, {"billingAddress", {{"lastName", "Brandt"}}}};
  begin();
  CustomerRef created = resolveCustomer(conn(), order, settings, defaults);
  CustomerRef again = resolveCustomer(conn(), order, settings, defaults);
  commit();
  EXPECT_GE(created.kKunde, 1);
  EXPECT_EQ(created.kKundenGruppe, 9);
  EXPECT_EQ(again.kKunde, created.kKunde);
  EXPECT_EQ(statementsLike("Kunde.spKundeInsert"), 1u);
  EXPECT_EQ(erp.rows("SELECT kKunde, cKundenNr, cName, cHerkunft, cKassenKunde FROM dbo.tKunde"),
            (erp::Rows{{std::to_string(created.kKunde), "K-77", "Brandt", "Velmora", "N"}}));
}

// K-4 has cKassenKunde 'N', so it does not count as a walk-in and a new one must be created.
// Counter 6 holds the last number given out: 7 becomes 8, is written back, and follows the
// expanded prefix. On 5 March 2024 the result would be K20240305-8. Counter 8 must stay at 500.
TEST_F(CustomersTest, FirstWalkInGetsANewNumberWithTodaysDate) {
  erp.exec("INSERT INTO dbo.tKunde (kKunde, cKundenNr, cKassenKunde) VALUES (4, 'K-4', 'N');"
           "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer, cPrefix, cSuffix) "
           "VALUES (6, 7, 'K<J><M><T>-', ''), (8, 500, 'X', '')");
  settings.customerNumberSequence = 6;
  // Builds the expected number independently of the code under test; tm_year counts from 1900 and
  // tm_mon from 0.
  auto number = [](const std::tm& t) {
    char text[32];
    snprintf(text, sizeof text, "K%04d%02d%02d-8", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return std::string(text);
  };
  // The date is taken before and after the call and either one is accepted, so a run across
  // midnight does not fail.
  const std::string before = number(localNow());
  begin();
  CustomerRef ref = resolveCustomer(conn(), json::object(), settings, defaults);
  commit();
  const std::string after = number(localNow());

  auto created = erp.rows("SELECT kKunde, cKundenNr, cHerkunft, cKassenKunde, cName FROM dbo.tKunde WHERE kKunde <> 4");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0][0], std::to_string(ref.kKunde));
  EXPECT_TRUE(created[0][1] == before || created[0][1] == after) << created[0][1].value_or("<NULL>");
  EXPECT_EQ(created[0][2], "Kasse");
  EXPECT_EQ(created[0][3], "Y");
  EXPECT_EQ(created[0][4], "Laufkunde");
  EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = 6"), "8");
  EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern WHERE kLaufendeNummer = 8"), "500");
}

// Of the rows marked 'Y' (20 and 12) the lower key wins, although it was inserted later; key 3 is
// lower still but is marked 'N'. The group 5 comes from that row: the name and group 8 in the
// order's billing address have no effect on a walk-in customer that exists.
TEST_F(CustomersTest, LaterWalkInsAreBookedOnTheLowestWalkInKey) {
  erp.exec("INSERT INTO dbo.tKunde (kKunde, cKundenNr, cKassenKunde, kKundenGruppe) VALUES "
           "(3, 'K-3', 'N', 1), (20, 'K-20', 'Y', 2), (12, 'K-12', 'Y', 5);"
           "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer) VALUES (6, 7)");
  json order = {{"billingAddress", {{"lastName", "Someone Else"}, {"customerGroupId", 8}}}};
  begin();
  erp.clearJournal();
  CustomerRef ref = resolveCustomer(conn(), order, settings, defaults);
  commit();
  EXPECT_EQ(ref.kKunde, 12);
  EXPECT_EQ(ref.kKundenGruppe, 5);
  // The walk-in lookup is the single statement, so no number is drawn and the counter below stays
  // at 7.
  EXPECT_EQ(erp.journal().size(), 1u);
  EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern"), "7");
}

// A missing billingAddress and an explicit null must give the same row. Each expected vector holds
// one value twice, once for each of the two orders.
TEST_F(CustomersTest, AbsentOrNullBillingAddressCreatesDefaults) {
  const json orders[] = {{{"customerNumber", "A-1"}}, {{"customerNumber", "A-2"}, {"billingAddress", nullptr}}};
  begin();
  for (const json& order : orders) resolveCustomer(conn(), order, settings, defaults);
  commit();
  EXPECT_EQ(given("cKundenNr"), (std::vector<std::string>{"A-1", "A-2"}));
  EXPECT_EQ(given("cName"), std::vector<std::string>(2, "Laufkunde"));
  EXPECT_EQ(given("cStrasse"), std::vector<std::string>(2, "-"));
  EXPECT_EQ(given("cOrt"), std::vector<std::string>(2, "-"));
  EXPECT_EQ(given("cISO"), std::vector<std::string>(2, "DE"));
  EXPECT_EQ(given("cLand"), std::vector<std::string>(2, "Deutschland"));
  EXPECT_EQ(given("fRabatt"), std::vector<std::string>(2, "0.0"));
  EXPECT_EQ(given("kKundenGruppe"), std::vector<std::string>(2, "9"));
  EXPECT_EQ(given("cHerkunft"), std::vector<std::string>(2, "Velmora"));
  // Fields without a default of their own are passed as empty strings, not as NULL.
  for (const char* column : {"cFirma", "cAnrede", "cTitel", "cVorname", "cPLZ", "cTel", "cFax", "cEMail",
                             "cMobil", "cAdressZusatz", "cGeburtstag", "cBundesland"})
    EXPECT_EQ(given(column), std::vector<std::string>(2, "")) << column;
  EXPECT_EQ(given("nDebitorennr"), std::vector<std::string>(2, "0"));
}

// Calls insertCustomer directly, so no lookup runs first. Several values change on the way: "at"
// is stored as AT with the country name Oesterreich, "2,5" becomes 2.5, and the group "5" is read
// from text.
TEST_F(CustomersTest, BillingAddressFieldsReachTheirColumns) {
  // The language is taken from the settings; the address has no field for it.
  settings.kSprache = 3;
  json address = {{"company", "Firma"},        {"salutation", "Frau"},    {"title", "Dr."},
                  {"firstName", "Ida"},        {"lastName", "Brandt"},    {"street", "Weg 1"},
                  {"zipCode", "12345"},        {"city", "Ort"},           {"countryIso", "at"},
                  {"phone", "01"},             {"fax", "02"},             {"email", "i@b.example"},
                  {"mobile", "03"},            {"discount", "2,5"},       {"addressAddition", "Hof"},
                  {"birthday", "1990-01-31"},  {"customerGroupId", "5"},  {"state", "Tirol"},
                  {"debtorNumber", 77}};
  begin();
  CustomerRef ref = insertCustomer(conn(), "N-1", address, false, settings, defaults);
  commit();
  EXPECT_EQ(ref.kKundenGruppe, 5);
  auto row = erp.rows(
      "SELECT cKundenNr, cFirma, cAnrede, cTitel, cVorname, cName, cStrasse, cPLZ, cOrt, cLand, cTel, cFax, "
      "cEMail, cMobil, fRabatt, cAdressZusatz, cGeburtstag, kKundenGruppe, kSprache, cISO, cBundesland, "
      "cHerkunft, cKassenKunde, nDebitorennr FROM dbo.TYPE_spkundeInsert");
  EXPECT_EQ(row, (erp::Rows{{"N-1", "Firma", "Frau", "Dr.", "Ida", "Brandt", "Weg 1", "12345", "Ort",
                             "Oesterreich", "01", "02", "i@b.example", "03", "2.5", "Hof", "1990-01-31", "5",
                             "3", "AT", "Tirol", "Velmora", "N", "77"}}));
  EXPECT_EQ(cell("SELECT kKunde FROM dbo.tKunde WHERE cKundenNr = 'N-1'"), std::to_string(ref.kKunde));
}

// Unusable input in these three fields falls back instead of failing the order. A group that is
// zero, negative or not numeric becomes 9, and a discount that is null or unreadable becomes 0.0.
// A missing country means DE, but an empty one stays empty, and an unknown code serves as its own
// name. "cH" is put in upper case before its name is looked up.
TEST_F(CustomersTest, LenientGroupCountryAndDiscount) {
  struct Case {
    json address;
    int32_t group;
    const char* iso;
    const char* land;
    const char* discount;
  };
  const Case cases[] = {
      {{{"customerGroupId", 0}}, 9, "DE", "Deutschland", "0.0"},
      {{{"customerGroupId", -3}}, 9, "DE", "Deutschland", "0.0"},
      {{{"customerGroupId", "abc"}}, 9, "DE", "Deutschland", "0.0"},
      {{{"customerGroupId", 5}}, 5, "DE", "Deutschland", "0.0"},
      {{{"customerGroupId", "5"}}, 5, "DE", "Deutschland", "0.0"},
      {{{"countryIso", "FR"}}, 9, "FR", "FR", "0.0"},
      {{{"countryIso", ""}}, 9, "", "", "0.0"},
      {{{"countryIso", "cH"}}, 9, "CH", "Schweiz", "0.0"},
      {{{"discount", 3}}, 9, "DE", "Deutschland", "3.0"},
      {{{"discount", "no number"}}, 9, "DE", "Deutschland", "0.0"},
      {{{"discount", nullptr}}, 9, "DE", "Deutschland", "0.0"},
  };
  begin();
  // The calls run in table order, so row i sorted by kCall belongs to case i. The index in the
  // number keeps the customers apart.
  for (size_t i = 0; i < std::size(cases); i++) {
    CustomerRef ref = insertCustomer(conn(), "L-" + std::to_string(i), cases[i].address, true, settings, defaults);
    EXPECT_EQ(ref.kKundenGruppe, cases[i].group) << cases[i].address.dump();
  }
  commit();
  auto rows = erp.rows("SELECT kKundenGruppe, cISO, cLand, fRabatt, cHerkunft, cKassenKunde "
                       "FROM dbo.TYPE_spkundeInsert ORDER BY kCall");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(rows[i], (std::vector<std::optional<std::string>>{std::to_string(c.group), c.iso, c.land,
                                                                c.discount, "Kasse", "Y"}))
        << c.address.dump();
  }
}

// Unlike the lenient fields, a wrong JSON type here raises json::type_error. The statement count
// shows how far each order got: a numeric customerNumber fails before any SQL, a bad address after
// the lookup by number.
TEST_F(CustomersTest, WrongJsonTypesFailBeforeAnyWrite) {
  erp.exec("INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer) VALUES (6, 7)");
  struct Case {
    const char* name;
    json order;
    size_t statements;  // that ran before the type error
  };
  const Case cases[] = {
      {"customerNumber as a number", {{"customerNumber", 12}}, 0},
      {"lastName null", {{"customerNumber", "T-1"}, {"billingAddress", {{"lastName", nullptr}}}}, 1},
      {"birthday as a number", {{"customerNumber", "T-2"}, {"billingAddress", {{"birthday", 19900131}}}}, 1},
      {"address as a string", {{"customerNumber", "T-3"}, {"billingAddress", "Weg 1"}}, 1},
      {"walk-in countryIso as a number", {{"billingAddress", {{"countryIso", 49}}}}, 2},
  };
  begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one transaction and journal, so it is emptied to count the statements of
    // this case alone.
    erp.clearJournal();
    EXPECT_THROW(resolveCustomer(conn(), c.order, settings, defaults), json::type_error);
    EXPECT_EQ(erp.journal().size(), c.statements);
  }
  EXPECT_EQ(statementsLike("Kunde.spKundeInsert"), 0u);
  rollback();
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tKunde"), "0");
}

// A failed lookup must not be taken for "not found": K-5 and a walk-in both exist, and creating
// another customer would duplicate them. K-9 is unknown, so its order gets as far as the insert.
TEST_F(CustomersTest, FailedStatementsFailTheOrderWithoutCreating) {
  erp.exec("INSERT INTO dbo.tKunde (kKunde, cKundenNr, cKassenKunde) VALUES (5, 'K-5', 'Y');"
           "INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer) VALUES (6, 7)");
  struct Case {
    const char* match;
    json order;
    const char* message;
  };
  const Case cases[] = {
      {"WHERE cKundenNr = ?", {{"customerNumber", "K-5"}}, "customer lookup failed"},
      {"cKassenKunde = 'Y'", json::object(), "customer lookup failed"},
      {"Kunde.spKundeInsert", {{"customerNumber", "K-9"}}, "Kunde.spKundeInsert failed for 'K-9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match);
    begin();
    erp.injectFault({.match = c.match, .stage = "execute", .times = 1});
    // runtimeErrorOf returns "" when nothing is thrown, so a call that wrongly succeeds fails here
    // too.
    EXPECT_EQ(runtimeErrorOf([&] { resolveCustomer(conn(), c.order, settings, defaults); }), c.message);
    rollback();
    erp.clearFaults();
  }
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tKunde"), "1");
  EXPECT_EQ(cell("SELECT nNummer FROM dbo.tLaufendeNummern"), "7");
  // Only the injected insert was attempted.
  EXPECT_EQ(statementsLike("Kunde.spKundeInsert"), 1u);
}

// No counter row is seeded. Without a number the walk-in must fail before the insert procedure is
// called.
TEST_F(CustomersTest, MissingCustomerNumberCounterFailsTheWalkIn) {
  settings.customerNumberSequence = 6;
  begin();
  EXPECT_EQ(runtimeErrorOf([&] { resolveCustomer(conn(), json::object(), settings, defaults); }),
            "dbo.tLaufendeNummern has no row 6");
  rollback();
  EXPECT_EQ(statementsLike("Kunde.spKundeInsert"), 0u);
}

}  // namespace
