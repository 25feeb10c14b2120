/*
 * Turns an order's JSON into the key and group of an ERP customer, reusing a stored row where a
 * lookup finds one. resolveCustomer takes one of two paths: a non-empty customer number is looked
 * up, otherwise the walk-in customer is, and a miss on either path ends in insertCustomer. All
 * statements run on the connection passed in, and a failed one is thrown as an exception rather
 * than returned, so the caller decides what becomes of its transaction.
 */
#include "orders/customers.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

#include "orders/order_fields.h"
#include "orders/running_numbers.h"

namespace pos {

namespace {

// Both lookups select the key first and the group second, because customerFromRow reads the
// columns by position.
const char* const kCustomerByNumberSql =
    "SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?";

// The walk-in customer with the lowest key: every walk-in sale is booked on it.
const char* const kWalkInCustomerSql =
    "SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKassenKunde = 'Y' ORDER BY kKunde";

// Fills one row of the ERP's table type and hands it to the procedure, whose return status is
// the new customer key. The 24 markers are bound in the order of buildInsertParams.
const char* const kInsertCustomerSql =
    "DECLARE @returnValue INT;DECLARE @p1 dbo.TYPE_spkundeInsert;INSERT INTO @p1 ("
    "kInetKunde, kKundenKategorie, cKundenNr, cFirma, cAnrede, cTitel, cVorname, cName, "
    "cStrasse, cPLZ, cOrt, cLand, cTel, cFax, cEMail, dErstellt, cMobil, fRabatt, cUSTID, "
    "cNewsletter, cZusatz, cEbayName, kBuyer, cAdressZusatz, cGeburtstag, cWWW, cSperre, cPostID, "
    "kKundenGruppe, nZahlungsziel, kSprache, cISO, cBundesland, cHerkunft, cKassenKunde, cHRNr, "
    "kZahlungsart, nDebitorennr, cSteuerNr, nKreditlimit, kKundenDrucktext, nMahnstopp, "
    "nMahnrhythmus, kFirma, fProvision, nVertreter, fSkonto, nSkontoInTagen"
    ") VALUES ("
    "0, 0, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, GETDATE(), ?, ?, NULL, "
    "'N', N'', N'', 0, ?, ?, N'', 'N', NULL, "
    "?, 0, ?, ?, ?, ?, ?, N'', "
    "0, ?, N'', 0, 0, 0, "
    "0, 0, NULL, 0, 0, 0"
    ");EXEC @returnValue = Kunde.spKundeInsert @daten = @p1;SELECT @returnValue AS kKunde";

// A row with key 42 and a NULL group gives {42, default group}. The caller has to pass a row with
// at least one column, which lookupCustomer checks.
CustomerRef customerFromRow(const DbRow& row, const OrderDefaults& defaults) {
  CustomerRef ref;
  ref.kKunde = columnToInt(row[0], "kKunde");
  // Only NULL falls back to the default group; a stored 0 stays 0.
  ref.kKundenGruppe = (row.size() > 1 && !row[1].text.empty())
                          ? columnToInt(row[1], "kKundenGruppe")
                          : defaults.kKundengruppe;
  return ref;
}

// A failed lookup is not "no such customer": creating one then would duplicate it.
bool lookupCustomer(DbConnection* conn, const char* sql, const std::vector<SqlParam>& params,
                    DbRows& rows) {
  if (!conn->pool->execute(conn, sql, params, rows))
    throw std::runtime_error("customer lookup failed");
  // False is the ordinary "not found" answer; true promises that the first row has a column to
  // read.
  return !rows.empty() && !rows.front().empty();
}

// The default applies only when the key is absent: a city stored as "" stays "" and does not
// become "-". A value that is present but not a string, null included, throws the JSON library's
// type error.
std::string text(const nlohmann::json& address, const char* key, const char* defaultValue) {
  return address.value(key, std::string(defaultValue));
}

}  // namespace

CustomerRef resolveCustomer(DbConnection* conn, const nlohmann::json& order,
                            const OrderSettings& settings, const OrderDefaults& defaults) {
  // Static, so that the reference below stays valid if it is bound to this default.
  static const std::string kNoNumber;
  const std::string& number = textMember(order, "customerNumber", kNoNumber);
  DbRows rows;

  // A number the ERP does not know creates an ordinary customer under that number; it never falls
  // back to the walk-in customer.
  if (!number.empty()) {
    // The number is copied once, into the lookup's parameter, and handed on from there.
    std::vector<SqlParam> params;
    params.push_back(sqlText(number));
    if (lookupCustomer(conn, kCustomerByNumberSql, params, rows))
      return customerFromRow(rows.front(), defaults);
    // Moving the text out of params is fine here because the lookup has finished and params is not
    // used again.
    return insertCustomer(conn, std::move(params[0].text), addressMember(order, "billingAddress"),
                          false, settings, defaults);
  }

  // On a miss the customer created below is sent with cKassenKunde 'Y', the flag this lookup
  // filters on, so later walk-in sales can find it instead of drawing another number.
  if (lookupCustomer(conn, kWalkInCustomerSql, {}, rows))
    return customerFromRow(rows.front(), defaults);
  // Fetched before the running number, so a throw here comes before the counter is used. Type
  // errors in single fields surface later, in insertCustomer, after the number has been drawn.
  const nlohmann::json& address = addressMember(order, "billingAddress");
  // The walk-in customer's number carries today's date, not the order's creation date.
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  std::string walkInNumber = nextRunningNumber(conn, settings.customerNumberSequence, today);
  return insertCustomer(conn, std::move(walkInNumber), address, true, settings, defaults);
}

// With a null address and walkIn set, all defaults apply: last name "Laufkunde", street and city
// "-", country "Deutschland" with ISO code "DE", and the default customer group.
CustomerRef insertCustomer(DbConnection* conn, std::string customerNumber,
                           const nlohmann::json& billingAddress, bool walkIn,
                           const OrderSettings& settings, const OrderDefaults& defaults) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& address = billingAddress.is_null() ? kEmpty : billingAddress;
  // Upper case comes first because countryNameForIso compares exactly: "at" becomes "AT" and only
  // then "Oesterreich".
  const std::string iso = asciiUpper(text(address, "countryIso", "DE"));
  int32_t group = jsonFieldToInt(address, "customerGroupId", 0);
  // A missing, zero or negative group is replaced here, unlike in customerFromRow, which keeps a
  // stored 0.
  if (group < 1) group = defaults.kKundengruppe;

  // Every field is read before the statement, so a type error leaves the ERP untouched.
  std::vector<SqlParam> params;
  // The markers are positional, so each push has to stay in the place of its column: the country
  // name is the 10th value for cLand, the ISO code the 20th for cISO. A new marker needs its push
  // at the same position.
  params.push_back(sqlText(std::move(customerNumber)));
  params.push_back(sqlText(text(address, "company", "")));
  params.push_back(sqlText(text(address, "salutation", "")));
  params.push_back(sqlText(text(address, "title", "")));
  params.push_back(sqlText(text(address, "firstName", "")));
  params.push_back(sqlText(text(address, "lastName", "Laufkunde")));
  params.push_back(sqlText(text(address, "street", "-")));
  params.push_back(sqlText(text(address, "zipCode", "")));
  params.push_back(sqlText(text(address, "city", "-")));
  params.push_back(sqlText(countryNameForIso(iso)));
  params.push_back(sqlText(text(address, "phone", "")));
  params.push_back(sqlText(text(address, "fax", "")));
  params.push_back(sqlText(text(address, "email", "")));
  params.push_back(sqlText(text(address, "mobile", "")));
  params.push_back(sqlReal(jsonToDouble(jsonMember(address, "discount"), 0)));
  params.push_back(sqlText(text(address, "addressAddition", "")));
  params.push_back(sqlText(text(address, "birthday", "")));
  params.push_back(sqlInt(group));
  params.push_back(sqlInt(settings.kSprache));
  params.push_back(sqlText(iso));
  params.push_back(sqlText(text(address, "state", "")));
  params.push_back(sqlText(walkIn ? "Kasse" : "Velmora"));
  params.push_back(sqlText(walkIn ? "Y" : "N"));
  params.push_back(sqlInt(jsonFieldToInt(address, "debtorNumber", 0)));

  DbRows rows;
  // The message takes the number from params[0] because customerNumber was moved from above.
  if (!conn->pool->execute(conn, kInsertCustomerSql, params, rows) || rows.empty() ||
      rows.front().empty())
    throw std::runtime_error("Kunde.spKundeInsert failed for '" + params[0].text + "'");

  const DbColumn& key = rows.front()[0];
  // A NULL status is turned into 0, so it fails the same check as any status below 1.
  int32_t kKunde = key.kind == ColumnKind::null ? 0 : columnToInt(key, "kKunde");
  if (kKunde < 1) throw std::runtime_error("Kunde.spKundeInsert returned invalid kKunde");
  // The group is the one sent to the procedure; it is not read back from the ERP.
  return CustomerRef{kKunde, group};
}

std::string countryNameForIso(const std::string& iso) {
  // Built once, on the first call. Keys are matched with their case, so "de" comes back as "de".
  static const std::map<std::string, std::string> kNames = {
      {"DE", "Deutschland"}, {"AT", "Oesterreich"}, {"CH", "Schweiz"}};
  auto it = kNames.find(iso);
  return it == kNames.end() ? iso : it->second;
}

}  // namespace pos
