// Payment methods of dbo.tZahlungsart and the payments of an order in dbo.tZahlung.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"

namespace pos {

// A payment-method record is a JSON object {"kZahlungsart": int, "cName": string}.
// The methods one order has resolved, by lower-cased name: each order starts with none, so an
// entry lives for one order.
using PaymentMethods = std::map<std::string, nlohmann::json>;

// The record of the method with that name ("bar" when empty, compared in lower case), from
// `methods` or else from the ERP, created with a key from dbo.tpk when the ERP has none; kept
// in `methods` once its row exists. Throws std::runtime_error ("payment method lookup failed",
// "payment method insert failed", nextTableKey's message).
nlohmann::json resolvePaymentMethod(DbConnection* conn, PaymentMethods& methods,
                                    const std::string& name);

// Writes one payment of the order, booked by user kBenutzer. `creationTime` is the order's
// creation time, written as dDatum. Throws std::runtime_error ("payment insert failed",
// resolvePaymentMethod's and nextTableKey's messages) and the JSON library's type errors.
void insertPayment(DbConnection* conn, PaymentMethods& methods, int32_t kBenutzer, int32_t kAuftrag,
                   const nlohmann::json& payment, const nlohmann::json& order,
                   const std::tm& creationTime);

}  // namespace pos
