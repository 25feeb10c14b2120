// The ERP customer of an order: found by number, the walk-in customer, or created.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "orders/order_defaults.h"

namespace pos {

struct CustomerRef {
  int32_t kKunde = 0;
  int32_t kKundenGruppe = 0;
};

// Runs inside the order's transaction. Reads `customerNumber` and, when a customer has to be
// created, `billingAddress`; a created walk-in customer's number comes from the counter
// settings.customerNumberSequence. Throws std::runtime_error ("customer lookup failed" when a
// lookup statement fails, the messages of insertCustomer and nextRunningNumber) and the JSON
// library's type errors for fields of the wrong type.
CustomerRef resolveCustomer(DbConnection* conn, const nlohmann::json& order,
                            const OrderSettings& settings, const OrderDefaults& defaults);

// Creates a customer through Kunde.spKundeInsert from the billing address (null counts as an
// empty object), in the language settings.kSprache. Throws std::runtime_error
// "Kunde.spKundeInsert failed for '<number>'" or "Kunde.spKundeInsert returned invalid kKunde",
// and type errors before any statement runs.
CustomerRef insertCustomer(DbConnection* conn, std::string customerNumber,
                           const nlohmann::json& billingAddress, bool walkIn,
                           const OrderSettings& settings, const OrderDefaults& defaults);

// "DE" -> "Deutschland", "AT" -> "Oesterreich", "CH" -> "Schweiz"; any other code unchanged.
std::string countryNameForIso(const std::string& iso);

}  // namespace pos
