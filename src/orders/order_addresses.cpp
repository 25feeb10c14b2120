/*
 * Turns one address object of a POS order into one row of Verkauf.tAuftragAdresse. The values are
 * gathered into a parameter list that matches the insert's placeholders by position, then sent
 * over the connection the caller passes in, so the row belongs to whatever transaction is open
 * there. Shipping and billing rows differ only in nTyp and in the failure message.
 */
#include "orders/order_addresses.h"

#include <stdexcept>

#include "orders/customers.h"
#include "orders/order_fields.h"

namespace pos {

namespace {

// Takes 20 parameters for 21 columns, the last being a fixed 0. Parameters bind by position, so a
// new column needs its push_back at the same place.
const char* const kInsertAddressSql =
    "INSERT INTO Verkauf.tAuftragAdresse (kAuftrag, kKunde, cFirma, cAnrede, cTitel, cVorname, "
    "cName, cStrasse, cPLZ, cOrt, cLand, cTel, cZusatz, cAdressZusatz, cMobil, cMail, cFax, "
    "cBundesland, cISO, nTyp, nZolldokumenteErforderlich) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

}  // namespace

void insertOrderAddress(DbConnection* conn, int32_t kAuftrag, int32_t kKunde,
                        const nlohmann::json& address, int32_t nTyp) {
  // Static, because a may refer to it; value() on a JSON null would throw.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& a = address.is_null() ? kEmpty : address;
  // Read ahead of the other fields because both cLand and cISO come from it.
  std::string iso = asciiUpper(a.value("countryIso", "DE"));

  // Fields are read in parameter order, so a type error names the first bad one.
  std::vector<SqlParam> params;
  params.push_back(sqlInt(kAuftrag));
  params.push_back(sqlInt(kKunde));
  params.push_back(sqlText(a.value("company", "")));
  params.push_back(sqlText(a.value("salutation", "")));
  params.push_back(sqlText(a.value("title", "")));
  params.push_back(sqlText(a.value("firstName", "")));
  // "-" stands in only for a missing key; an empty string in the order is written as it is.
  params.push_back(sqlText(a.value("lastName", "-")));
  params.push_back(sqlText(a.value("street", "-")));
  params.push_back(sqlText(a.value("zipCode", "")));
  params.push_back(sqlText(a.value("city", "-")));
  params.push_back(sqlText(countryNameForIso(iso)));
  params.push_back(sqlText(a.value("phone", "")));
  params.push_back(sqlText(a.value("extraAddressLine", "")));
  params.push_back(sqlText(a.value("addressAddition", "")));
  params.push_back(sqlText(a.value("mobile", "")));
  params.push_back(sqlText(a.value("email", "")));
  params.push_back(sqlText(a.value("fax", "")));
  params.push_back(sqlText(a.value("state", "")));
  params.push_back(sqlText(iso));
  params.push_back(sqlInt(nTyp));

  DbRows rows;
  if (!conn->pool->execute(conn, kInsertAddressSql, params, rows)) {
    throw std::runtime_error(nTyp == kShippingAddress ? "shipping address insert failed"
                                                      : "billing address insert failed");
  }
}

}  // namespace pos
