/*
 * Writes a POS order into the ERP as customer, order row, addresses, positions, payments and
 * optional delivery. createOrder loads the settings and leases the connection, createOrderOn
 * answers an already mapped order or opens the transaction, and writeOrder performs the steps and
 * commits. The steps share that one connection and report failure by throwing, which leads to a
 * single rollback. Their order matters, since later steps use the keys returned by earlier ones.
 */
#include "orders/order_creation.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "db/active_shop.h"
#include "db/pool.h"
#include "orders/customers.h"
#include "orders/delivery.h"
#include "orders/order_addresses.h"
#include "orders/order_defaults.h"
#include "orders/order_fields.h"
#include "orders/order_intake.h"
#include "orders/order_mapping.h"
#include "orders/order_positions.h"
#include "orders/payments.h"
#include "orders/running_numbers.h"
#include "service/numbers.h"

namespace pos {

namespace {

// Has 17 placeholders among 22 columns; the other five are constants. The new key goes through @t
// because SQL Server refuses a plain OUTPUT clause on a table with enabled triggers, and the final
// SELECT returns it as the result row.
const char* const kInsertOrderSql =
    "DECLARE @t TABLE ([kAuftrag] INT);INSERT INTO Verkauf.tAuftrag (cAuftragsNr, dErstellt, "
    "nKomplettAusgeliefert, kBenutzer, kKunde, kBenutzerErstellt, nType, fFaktor, kFirmaHistory, "
    "kSprache, cVersandlandWaehrung, fVersandlandWaehrungFaktor, fFinanzierungskosten, cWaehrung, "
    "kPlattform, kShop, cKundenNr, cVersandlandISO, kVersandArt, kZahlungsart, kKundengruppe, "
    "cExterneAuftragsnummer) OUTPUT inserted.kAuftrag INTO @t VALUES (?, ?, 0, ?, ?, ?, 1, 1.0, ?, "
    "?, ?, 1.0, 0.0, ?, ?, ?, ?, ?, ?, ?, ?, ?);SELECT kAuftrag FROM @t";

const char* const kOrderTotalsSql =
    "DECLARE @auftrag_calc Verkauf.TYPE_spAuftragEckdatenBerechnen;INSERT INTO @auftrag_calc "
    "VALUES (?);EXEC Verkauf.spAuftragEckdatenBerechnen @auftrag = @auftrag_calc";

nlohmann::json orderResult(int32_t kAuftrag, const std::string& orderNumber) {
  return {{"orderId", std::to_string(kAuftrag)}, {"orderNumber", orderNumber}};
}

// What every step of one order reads besides the order: fixed while the order is written.
struct OrderContext {
  // Nothing here is owned: the lease, the intake record and its cached defaults must outlive the
  // context.
  DbConnection* conn;
  const OrderSettings& settings;
  const OrderDefaults& defaults;
  const ActiveShop& shop;
};

int32_t insertOrderRow(const OrderContext& ctx, const nlohmann::json& order,
                       const std::string& number, const std::tm& created,
                       const CustomerRef& customer, const nlohmann::json& paymentMethod) {
  // Read in parameter order, so that customerNumber is read before externalOrderNumber.
  // The texts are read in place and copied once, into their parameters (a braced list would
  // copy each once more).
  static const std::string kEur = "EUR";
  // Static like kEur, so that a reference to the fallback text stays valid until it is copied into
  // the parameters.
  static const std::string kNoText;
  const nlohmann::json& shipping = addressMember(order, "shippingAddress");
  std::string countryIso = asciiUpper(shipping.value("countryIso", "DE"));
  const std::string& currency = textMember(order, "currencyIso", kEur);
  const std::string& customerNumber = textMember(order, "customerNumber", kNoText);
  const std::string& externalOrderNumber = textMember(order, "externalOrderNumber", kNoText);

  std::vector<SqlParam> params;
  // One slot for each placeholder of kInsertOrderSql; the pushes below must keep the order of its
  // columns.
  params.reserve(17);
  params.push_back(sqlText(number));
  params.push_back(sqlText(formatCreationTime(created)));
  params.push_back(sqlInt(ctx.settings.kBenutzer));
  params.push_back(sqlInt(customer.kKunde));
  params.push_back(sqlInt(ctx.settings.kBenutzer));
  params.push_back(sqlInt(ctx.defaults.kFirmaHistory));
  params.push_back(sqlInt(ctx.settings.kSprache));
  // Bound twice, for cVersandlandWaehrung and cWaehrung; the statement's fixed factor of 1.0 fits
  // because both are the same currency.
  params.push_back(sqlText(currency));
  params.push_back(sqlText(currency));
  params.push_back(sqlInt(ctx.defaults.kPlattform));
  params.push_back(sqlInt(ctx.shop.kShop));
  params.push_back(sqlText(customerNumber));
  params.push_back(sqlText(std::move(countryIso)));
  params.push_back(sqlInt(ctx.defaults.kVersandArt));
  params.push_back(sqlInt(jsonFieldToInt(paymentMethod, "kZahlungsart", 0)));
  // The group comes from the resolved customer, not from the defaults.
  params.push_back(sqlInt(customer.kKundenGruppe));
  params.push_back(sqlText(externalOrderNumber));
  DbRows rows;
  // The checks run left to right, so rows[0] is touched only once a row is known to exist.
  if (!ctx.conn->pool->execute(ctx.conn, kInsertOrderSql, params, rows) || rows.empty() ||
      rows[0].empty()) {
    throw std::runtime_error("failed to insert Verkauf.tAuftrag");
  }
  return columnToInt(rows[0][0], "kAuftrag");
}

// Steps inside the transaction: everything the order writes, then the commit.
nlohmann::json writeOrder(const OrderContext& ctx, const nlohmann::json& order,
                          int32_t posOrderId) {
  DbConnection* conn = ctx.conn;
  PaymentMethods methods;  // this order's own: a method is looked up once per order
  // Taken once, so the running number, the order row and the payments share the same time even
  // when it falls back to the clock.
  std::tm created = orderCreationTime(order.value("creationDate", ""));

  CustomerRef customer = resolveCustomer(conn, order, ctx.settings, ctx.defaults);
  nlohmann::json paymentMethod =
      resolvePaymentMethod(conn, methods, order.value("paymentMethodName", "Bar"));
  // Drawn after customer and payment method are resolved, so a failure in either uses up no order
  // number.
  std::string number = nextRunningNumber(conn, ctx.settings.orderNumberSequence, created);

  int32_t kAuftrag = insertOrderRow(ctx, order, number, created, customer, paymentMethod);
  // Written in the order's own transaction, so order and mapping appear together; findMappedOrder
  // relies on this when the order is sent again.
  saveOrderMapping(conn, ctx.shop, kAuftrag, posOrderId);

  insertOrderAddress(conn, kAuftrag, customer.kKunde, addressMember(order, "shippingAddress"),
                     kShippingAddress);
  insertOrderAddress(conn, kAuftrag, customer.kKunde, addressMember(order, "billingAddress"),
                     kBillingAddress);

  std::vector<DeliveryLine> lines;
  // Each position needs kAuftrag and yields the key that recordPosition works with; lines gathers
  // what deliverOrder gets below.
  for (const nlohmann::json& item : jsonMember(order, "orderItems")) {
    int32_t kAuftragPosition = insertOrderPosition(conn, kAuftrag, item);
    recordPosition(conn, ctx.shop, kAuftragPosition, item, lines);
  }
  for (const nlohmann::json& payment : jsonMember(order, "payments")) {
    insertPayment(conn, methods, ctx.settings.kBenutzer, kAuftrag, payment, order, created);
  }
  if (shouldDeliver(order)) {
    deliverOrder(conn, ctx.settings.kBenutzer, kAuftrag, ctx.defaults.kVersandArt, lines);
  }

  // The totals procedure runs after the positions and payments are written and before the commit,
  // so a failed calculation undoes the whole order.
  DbRows rows;
  if (!conn->pool->execute(conn, kOrderTotalsSql, {sqlInt(kAuftrag)}, rows)) {
    throw std::runtime_error("order totals calculation failed");
  }
  // A failed commit also throws, which sends createOrderOn into its rollback.
  if (!conn->pool->commit(conn)) throw std::runtime_error("failed to commit transaction");
  return orderResult(kAuftrag, number);
}

}  // namespace

// "4711-2" gives 4711 and "abc" gives 0. A result below 1 makes createOrderOn skip the mapping
// lookup, so such an order is not recognised when it is sent again.
int32_t posOrderIdOf(const std::string& externalId) {
  if (externalId.empty()) return 0;
  return leadingInt32(externalId).value_or(0);
}

// Every blank becomes "T" so that one format covers both spellings: "2024-03-01 09:05:00.250"
// parses as 09:05:00 on that day and the rest is ignored. A leading blank also becomes "T" and
// makes the match fail.
std::optional<std::tm> parseCreationDate(const std::string& text) {
  std::string copy = text;
  for (char& c : copy) {
    if (c == ' ') c = 'T';
  }
  std::tm parsed{};
  if (!strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed)) return std::nullopt;
  // Weekday and day of the year from the calendar date alone; the fields stay as written.
  std::tm normalized = parsed;
  // timegm works in UTC, so no time zone or daylight saving rule can move the date. For 2024-03-01
  // it yields weekday 5 (Friday) and day of the year 60, counted from 0.
  timegm(&normalized);
  parsed.tm_wday = normalized.tm_wday;
  parsed.tm_yday = normalized.tm_yday;
  // Leaves daylight saving undecided, so a later mktime would work it out itself.
  parsed.tm_isdst = -1;
  return parsed;
}

std::tm orderCreationTime(const std::string& creationDate) {
  if (!creationDate.empty()) {
    if (std::optional<std::tm> parsed = parseCreationDate(creationDate)) return *parsed;
  }
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// The result has 19 characters for a four-digit year, such as "2024-03-01T09:05:00", well within
// the buffer.
std::string formatCreationTime(const std::tm& time) {
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &time);
  return std::string(buf, n);
}

namespace {

nlohmann::json createOrderOn(OrderIntake& intake, DbLease& lease, const nlohmann::json& order) {
  static const std::string kNoId;
  int32_t posOrderId = posOrderIdOf(textMember(order, "externalId", kNoId));
  if (posOrderId >= 1) {
    if (std::optional<MappedOrder> mapped = findMappedOrder(lease.conn, *intake.shop, posOrderId)) {
      return orderResult(mapped->kAuftrag, mapped->orderNumber);
    }
  }
  // Loaded before the transaction begins; the reference points into intake.defaults, which must
  // not be reset while the order is written.
  const OrderDefaults& defaults = *loadOrderDefaults(lease.conn, intake.settings, intake.defaults);

  DbPool& pool = *lease.pool;
  // Stands outside the try block, so a transaction that never began is not rolled back.
  if (!pool.beginTransaction(lease.conn)) throw std::runtime_error("failed to begin transaction");
  try {
    return writeOrder({lease.conn, intake.settings, defaults, *intake.shop}, order, posOrderId);
  } catch (...) {
    // A failed rollback is swallowed: the first failure is the order's error.
    pool.rollback(lease.conn);
    // Rethrows the original exception with its type intact, which createOrder needs to tell a
    // std::runtime_error from a JSON type error.
    throw;
  }
}

}  // namespace

nlohmann::json createOrder(OrderIntake& intake, const nlohmann::json& order) {
  intake.settings = loadOrderSettings();
  DbPool& pool = *intake.pool;
  DbLease lease(pool);
  if (!lease.conn) throw std::runtime_error("no ODBC connection available");
  // Pooled connections are reused, so a flag left by an earlier order would make an unrelated
  // failure look like a timeout.
  lease.conn->timedOut = 0;
  try {
    // By the time an exception arrives here the rollback has been tried. JSON type errors do not
    // derive from std::runtime_error and pass through unchanged, whatever timedOut says.
    return createOrderOn(intake, lease, order);
  } catch (const std::runtime_error&) {
    // The step's own message would blame the data ("has no row 3") for a row another ERP user
    // held locked, or a database that stopped answering.
    if (lease.conn->timedOut)
      throw std::runtime_error("ERP statement timed out after " +
                               std::to_string(pool.queryTimeoutSeconds) +
                               " s (MSSQL_QUERY_TIMEOUT)");
    throw;
  }
}

}  // namespace pos
