/*
 * Books the payments of an order. insertPayment picks a method name, has resolvePaymentMethod turn
 * it into a record through the caller's cache, the database or a newly created row, and then
 * inserts the payment under a fresh key. Both run on the order's connection and throw when a
 * statement fails.
 */
#include "orders/payments.h"

#include <stdexcept>

#include "orders/order_creation.h"
#include "orders/order_defaults.h"
#include "orders/order_fields.h"
#include "orders/running_numbers.h"

namespace pos {

namespace {

const char* const kMethodByNameSql =
    "SELECT TOP 1 kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?";

// The key is bound by the caller rather than generated by the insert, so it has to come from
// nextTableKey first.
const char* const kInsertMethodSql =
    "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName, cPrtString, nLastschrift, cPrtStringVor, "
    "cPaymentOption, cKonto, nAusliefernVorZahlung, nPrioritaet, nMahnwesenAktiv, fSkontoWert, "
    "nSkontoZeitraum, nMatchingOptionen, nIstStandard, nAktiv) "
    "VALUES (?, ?, '', 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 1)";

const char* const kInsertPaymentSql =
    "INSERT INTO dbo.tZahlung (kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, "
    "nAnzahlung, cHinweis, kZahlungsart, nKeinExport, cExternalTransactionId, nZuweisungstyp, "
    "nZahlungstyp, cZuweisungsinfo, nZuweisungswertung) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, '', ?, 0, ?, 0, 0, '', 0)";

}  // namespace

nlohmann::json resolvePaymentMethod(DbConnection* conn, PaymentMethods& methods,
                                    const std::string& name) {
  // Lower case makes "Bar", "BAR" and an empty name share the cache entry "bar"; a method created
  // here is also stored in lower case.
  const std::string lookup = asciiLower(name.empty() ? std::string("bar") : name);
  auto cached = methods.find(lookup);
  if (cached != methods.end()) return cached->second;

  DbPool& pool = *conn->pool;
  DbRows rows;
  // A failed lookup must not be taken for a missing method, or a second one would be created.
  if (!pool.execute(conn, kMethodByNameSql, {sqlText(lookup)}, rows))
    throw std::runtime_error("payment method lookup failed");

  nlohmann::json record;
  if (!rows.empty() && !rows.front().empty()) {
    const DbRow& row = rows.front();
    // The name is taken from the row, so payments carry the spelling in the table and not the
    // lower-case lookup text.
    record = {{"kZahlungsart", columnToInt(row[0], "kZahlungsart")},
              {"cName", row.size() > 1 ? row[1].text : std::string()}};
  } else {
    int key = nextTableKey(conn, "tZahlungsart");
    DbRows none;
    // Caching a key whose row was never written would leave payments pointing at nothing.
    if (!pool.execute(conn, kInsertMethodSql, {sqlInt(key), sqlText(lookup)}, none))
      throw std::runtime_error("payment method insert failed");
    record = {{"kZahlungsart", key}, {"cName", lookup}};
  }
  // Reached only after the lookup or insert succeeded, so a failure leaves no entry and the next
  // call asks the database again.
  methods[lookup] = record;
  return record;
}

void insertPayment(DbConnection* conn, PaymentMethods& methods, int32_t kBenutzer, int32_t kAuftrag,
                   const nlohmann::json& payment, const nlohmann::json& order,
                   const std::tm& creationTime) {
  std::string methodName = payment.value("paymentMethodName", std::string());
  // An empty name on the payment falls back to the order's; if that is empty too,
  // resolvePaymentMethod uses "bar".
  if (methodName.empty()) methodName = order.value("paymentMethodName", std::string("Bar"));
  // An absent or unreadable amount becomes 0, and the payment row is still written.
  const double amount = jsonToDouble(jsonMember(payment, "amount"), 0);
  // Read before the first statement, so a number that is not a string throws before a method is
  // created or a key taken.
  const std::string externalNumber = order.value("externalOrderNumber", std::string());

  // A created method takes its key before the payment does.
  const nlohmann::json method = resolvePaymentMethod(conn, methods, methodName);
  const int key = nextTableKey(conn, "tZahlung");

  DbRows rows;
  // The values follow the placeholders of kInsertPaymentSql: the order key goes into kBestellung,
  // and the order's external number into cExternalTransactionId.
  bool ok = conn->pool->execute(
      conn, kInsertPaymentSql,
      {sqlInt(key), sqlText(method.value("cName", std::string())), sqlText(formatCreationTime(creationTime)),
       sqlReal(amount), sqlInt(kAuftrag), sqlInt(kBenutzer),
       sqlInt(jsonFieldToInt(method, "kZahlungsart", 0)), sqlText(externalNumber)},
      rows);
  // Committing the order without its payment would tell the POS app the sale is booked.
  if (!ok) throw std::runtime_error("payment insert failed");
}

}  // namespace pos
