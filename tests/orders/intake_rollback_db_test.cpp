// The intake steps of one order inside its transaction, rolled back: the ERP is as before.

#include "intake_fixture.h"
#include "orders/customers.h"
#include "orders/running_numbers.h"

using namespace pos;

namespace {

using nlohmann::json;

using RollbackTest = IntakeTest;

// Everything the intake steps write, including the stand-in's record of procedure calls.
erp::Rows snapshot(const erp::TestErp& erp) {
  erp::Rows all;
  for (const char* query : {
           "SELECT * FROM dbo.tKunde ORDER BY kKunde",
           "SELECT * FROM dbo.TYPE_spkundeInsert ORDER BY kCall",
           "SELECT * FROM main.standin_call ORDER BY kCall",
           "SELECT * FROM dbo.tLaufendeNummern ORDER BY kLaufendeNummer",
           "SELECT * FROM dbo.tpk ORDER BY cName",
           "SELECT * FROM dbo.tZahlungsart ORDER BY kZahlungsart",
           "SELECT * FROM dbo.tZahlung ORDER BY kZahlung",
       }) {
    auto rows = erp.rows(query);
    // The query text goes in as a row of its own, so rows of neighbouring tables cannot be
    // confused and a mismatch shows which table it is in.
    all.push_back({query});
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

// The whole order runs twice, first rolled back and then committed. Equal results prove that the
// customer key, the running number and the payment keys are all drawn inside the transaction, so a
// failed order leaves no gaps.
TEST_F(RollbackTest, RolledBackOrderGivesBackRowsNumbersAndKeys) {
  erp.exec("INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, nNummer, cPrefix, cSuffix) "
           "VALUES (3, 41, 'AU-<M>-', ''), (6, 7, 'K-', '');"
           "INSERT INTO dbo.tpk (cName, nummer, dChanged) VALUES ('tZahlung', 100, NULL), ('tZahlungsart', 30, NULL);"
           "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName) VALUES (4, 'bar');");
  const erp::Rows before = snapshot(erp);
  const std::tm created = dateTime(2024, 3, 5, 9, 30, 0);
  json order = {{"paymentMethodName", "Kreditkarte"},
                {"billingAddress", {{"lastName", "Kasse 1"}}},
                {"payments", {{{"amount", "12,50"}}, {{"amount", 5}, {"paymentMethodName", "Bar"}}}}};

  // Kept outside the lambda so that the second order gets the same cache; the defaults are loaded
  // before begin(), outside the transaction that is rolled back.
  std::optional<OrderDefaults> cache;
  auto runOrder = [&] {
    const OrderDefaults* defaults = loadOrderDefaults(conn(), settings, cache);
    begin();
    // A method created by the rolled-back order no longer has a row, so its key must not be
    // carried over.
    methods.clear();  // each order starts with none
    CustomerRef customer = resolveCustomer(conn(), order, settings, *defaults);
    resolvePaymentMethod(conn(), methods, order["paymentMethodName"].get<std::string>());
    std::string number = nextRunningNumber(conn(), settings.orderNumberSequence, created);
    for (const json& payment : order["payments"])
      insertPayment(conn(), methods, settings.kBenutzer, 1, payment, order, created);
    return std::make_pair(customer.kKunde, number);
  };

  // Counter 3 goes from 41 to 42, and <M> is the month of the order's date, 03, not of today.
  auto first = runOrder();
  EXPECT_EQ(first.second, "AU-03-42");
  rollback();
  EXPECT_EQ(snapshot(erp), before);

  // The next order gets the same customer key, number and keys again.
  auto second = runOrder();
  commit();
  EXPECT_EQ(second, first);
  // The first payment names no method and takes the order's Kreditkarte, newly created with key
  // 30. The second finds 'bar' (4) despite its capital B. Here nummer is the next key to give out,
  // so the payments get 100 and 101.
  EXPECT_EQ(erp.rows("SELECT kZahlung, kZahlungsart FROM dbo.tZahlung ORDER BY kZahlung"),
            (erp::Rows{{"100", "30"}, {"101", "4"}}));
}

}  // namespace
