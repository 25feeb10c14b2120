/*
 * Covers the path from a payment in the order JSON to its row in dbo.tZahlung. The method name is
 * resolved first, through the cache in methods, then the table, then a new row if neither knows
 * it; the payment then takes its key from dbo.tpk and is inserted. The tests open the transaction
 * themselves and end it with commit() or rollback(). The cache lies outside the transaction, so a
 * test that stands for a new order clears it by hand.
 */
#include "orders/payments.h"

#include "intake_fixture.h"
#include "orders/order_fields.h"

using namespace pos;

namespace {

using nlohmann::json;

// lookups() compares this with the journal by equality, so it has to match the executed statement
// character for character.
const char* const kLookupSql = "SELECT TOP 1 kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?";

struct PaymentsTest : IntakeTest {
  void SetUp() override {
    IntakeTest::SetUp();
    // The dbo.tpk numbers are the next keys to hand out: the first new payment gets 100, the first
    // new method 30.
    erp.exec("INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (4, 'Bar'), (6, 'Karte');"
             "INSERT INTO dbo.tpk (cName, nummer) VALUES ('tZahlung', 100), ('tZahlungsart', 30)");
  }

  // One payment of order kAuftrag, booked by the settings' user.
  void pay(int32_t kAuftrag, const json& payment, const json& order, const std::tm& created) {
    insertPayment(conn(), methods, settings.kBenutzer, kAuftrag, payment, order, created);
  }

  // The names looked up in dbo.tZahlungsart, in order.
  std::vector<std::string> lookups() const {
    std::vector<std::string> names;
    for (const auto& e : erp.journal())
      if (e.sql == kLookupSql) names.push_back(e.params.at(0).s);
    return names;
  }
};

TEST_F(PaymentsTest, OneLookupServesTheOrderAndItsPayments) {
  const std::tm created = dateTime(2024, 3, 5, 14, 7, 9);
  json order = {{"paymentMethodName", "Bar"},
                {"externalOrderNumber", "POS-17"},
                {"payments", {{{"amount", "12,50"}}, {{"amount", 3}}}}};
  settings.kBenutzer = 4;
  begin();
  json method = resolvePaymentMethod(conn(), methods, order["paymentMethodName"].get<std::string>());
  EXPECT_EQ(jsonFieldToInt(method, "kZahlungsart", 0), 4);
  // These payments carry no method name and take the order's "Bar", which the call above has
  // already cached; hence the single lookup below.
  for (const json& payment : order["payments"]) pay(55, payment, order, created);
  commit();

  EXPECT_EQ(lookups(), std::vector<std::string>{"bar"});
  EXPECT_EQ(erp.rows("SELECT kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, kZahlungsart, "
                     "cExternalTransactionId FROM dbo.tZahlung ORDER BY kZahlung"),
            (erp::Rows{{"100", "Bar", "2024-03-05 14:07:09.000", "12.5", "55", "4", "4", "POS-17"},
                       {"101", "Bar", "2024-03-05 14:07:09.000", "3.0", "55", "4", "4", "POS-17"}}));
  // Keys 100 and 101 were used, so 102 is next.
  EXPECT_EQ(cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlung'"), "102");
}

TEST_F(PaymentsTest, NamesDifferingInCaseShareOneCacheEntry) {
  begin();
  json first = resolvePaymentMethod(conn(), methods, "KARTE");
  json second = resolvePaymentMethod(conn(), methods, "karte");
  json third = resolvePaymentMethod(conn(), methods, "Karte");
  // An empty name stands for "bar".
  json bar = resolvePaymentMethod(conn(), methods, "");
  commit();
  // The result carries the name as the table spells it, although the lookup was made with "karte".
  EXPECT_EQ(first, (json{{"kZahlungsart", 6}, {"cName", "Karte"}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(bar, (json{{"kZahlungsart", 4}, {"cName", "Bar"}}));
  EXPECT_EQ(lookups(), (std::vector<std::string>{"karte", "bar"}));
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods.count("karte"), 1u);
}

TEST_F(PaymentsTest, UnknownMethodIsCreatedInLowerCaseAndFoundByTheNextOrder) {
  begin();
  json created = resolvePaymentMethod(conn(), methods, "GutSchein");
  commit();
  // The new row keeps the lower-case name, and its key is the counter's value before the raise
  // from 30 to 31.
  EXPECT_EQ(created, (json{{"kZahlungsart", 30}, {"cName", "gutschein"}}));
  EXPECT_EQ(erp.rows("SELECT kZahlungsart, cName, cPrtString, nLastschrift, cPrtStringVor, cPaymentOption, "
                     "cKonto, nAusliefernVorZahlung, nPrioritaet, nMahnwesenAktiv, fSkontoWert, "
                     "nSkontoZeitraum, nMatchingOptionen, nIstStandard, nAktiv FROM dbo.tZahlungsart "
                     "WHERE kZahlungsart = 30"),
            (erp::Rows{{"30", "gutschein", "", "0", "", "", "", "0", "0", "0", "0.0", "0", "0", "0", "1"}}));
  EXPECT_EQ(cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlungsart'"), "31");

  // With the cache empty, the second call has to find the row in the table; the single INSERT
  // counted below proves that it did.
  methods.clear();  // the next order
  begin();
  EXPECT_EQ(resolvePaymentMethod(conn(), methods, "Gutschein"), created);
  commit();
  EXPECT_EQ(statementsLike("INSERT INTO dbo.tZahlungsart"), 1u);
}

TEST_F(PaymentsTest, PaymentFieldsAndFallbacks) {
  struct Case {
    json payment;
    json order;
    const char* name;
    const char* amount;
    const char* externalId;
  };
  // The payment's own method name beats the order's, and "Bar" is used when both are missing or
  // empty. An amount that is missing, null or unreadable is booked as 0.
  const Case cases[] = {
      {{{"amount", "12,50"}}, {{"externalOrderNumber", "E-1"}}, "Bar", "12.5", "E-1"},
      {json::object(), json::object(), "Bar", "0.0", ""},
      {{{"amount", nullptr}}, {{"paymentMethodName", "Karte"}}, "Karte", "0.0", ""},
      {{{"amount", "viel"}, {"paymentMethodName", ""}}, {{"paymentMethodName", ""}}, "Bar", "0.0", ""},
      {{{"amount", 7.25}, {"paymentMethodName", "karte"}}, {{"paymentMethodName", "Bar"}}, "Karte", "7.25", ""},
  };
  const std::tm created = dateTime(2025, 12, 31, 23, 59, 58);
  begin();
  for (const Case& c : cases) pay(9, c.payment, c.order, created);
  commit();
  auto rows = erp.rows("SELECT cName, fBetrag, cExternalTransactionId, dDatum FROM dbo.tZahlung ORDER BY kZahlung");
  ASSERT_EQ(rows.size(), std::size(cases));
  // Payment keys rise in the order of booking, so row i belongs to case i.
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i], (std::vector<std::optional<std::string>>{cases[i].name, cases[i].amount,
                                                                cases[i].externalId, "2025-12-31 23:59:58.000"}))
        << cases[i].payment.dump();
}

TEST_F(PaymentsTest, WrongJsonTypesFailThePayment) {
  const std::tm created = dateTime(2024, 3, 5);
  // Unlike the amount, names and the external number are not read leniently: a null or a number
  // where text belongs throws. So does a payment that is no object.
  const std::pair<json, json> cases[] = {
      {json("cash"), json::object()},
      {json(nullptr), json::object()},
      {{{"paymentMethodName", nullptr}}, json::object()},
      {json::object(), {{"paymentMethodName", 5}}},
      {json::object(), {{"externalOrderNumber", 17}}},
  };
  begin();
  for (const auto& [payment, order] : cases)
    EXPECT_THROW(pay(9, payment, order, created), json::type_error) << payment.dump();
  rollback();
}

TEST_F(PaymentsTest, FailedStatementsFailTheOrder) {
  struct Case {
    const char* match;
    const char* message;
  };
  // Each would otherwise leave a duplicate method, a cached method without a row, or an order
  // that commits without its payment.
  const Case cases[] = {
      {"FROM dbo.tZahlungsart WHERE", "payment method lookup failed"},
      {"INSERT INTO dbo.tZahlungsart", "payment method insert failed"},
      {"INSERT INTO dbo.tZahlung ", "payment insert failed"},
  };
  const std::tm created = dateTime(2024, 3, 5);
  // "Scheck" is not in the table, so a payment runs through all three statements and each fault is
  // reached.
  json order = {{"paymentMethodName", "Scheck"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match);
    methods.clear();
    begin();
    // The blank at the end of the third match keeps it from also hitting the insert into
    // dbo.tZahlungsart.
    erp.injectFault({.match = c.match, .stage = "execute", .times = 1});
    EXPECT_EQ(runtimeErrorOf([&] { pay(9, {{"amount", 1}}, order, created); }), c.message);
    rollback();
    erp.clearFaults();
    // When the payment insert fails, the method has already been resolved and may be cached, so an
    // empty cache is required for the two earlier failures alone.
    if (std::string(c.message) != "payment insert failed") {
      EXPECT_TRUE(methods.empty());
    }
  }
  // The rollbacks took back the new methods and the raised counter as well: two seeded methods, no
  // payment, next key still 30.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tZahlungsart"), "2");
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tZahlung"), "0");
  EXPECT_EQ(cell("SELECT nummer FROM dbo.tpk WHERE cName = 'tZahlungsart'"), "30");
}

TEST_F(PaymentsTest, MissingKeyRowsFailTheOrder) {
  erp.exec("DELETE FROM dbo.tpk");
  begin();
  // An unknown name needs a new key, which is where the missing counter row shows.
  EXPECT_EQ(runtimeErrorOf([&] { resolvePaymentMethod(conn(), methods, "Scheck"); }),
            "dbo.tpk has no row for table 'tZahlungsart'");
  // With nothing given the method falls back to the existing "Bar", so the first key needed is the
  // payment's own.
  EXPECT_EQ(runtimeErrorOf([&] { pay(9, json::object(), json::object(), dateTime(2024, 3, 5)); }),
            "dbo.tpk has no row for table 'tZahlung'");
  rollback();
  EXPECT_EQ(cell("SELECT COUNT(*) FROM dbo.tZahlungsart"), "2");
}

}  // namespace
