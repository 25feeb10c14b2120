// Payment methods of dbo.tZahlungsart and the payments of an order in dbo.tZahlung.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"

// A payment-method record is a JSON object {"kZahlungsart": int, "cName": string}.
// The cache maps the lower-cased method name to its record; createOrder clears it at the
// start of every order's transaction, so entries live for one order.
extern std::map<std::string, nlohmann::json> paymentMethodCache;

// The record of the method with that name ("bar" when empty, compared in lower case),
// created with a key from dbo.tpk when the ERP has none. Throws std::runtime_error
// ("payment method lookup failed", "payment method insert failed", nextTableKey's message).
nlohmann::json resolvePaymentMethod(DbConnection* conn, const std::string& name);

// Writes one payment of the order. `creationTime` is the order's creation time, written as
// dDatum. Throws std::runtime_error ("payment insert failed", resolvePaymentMethod's and
// nextTableKey's messages) and the JSON library's type errors.
void insertPayment(DbConnection* conn, int32_t kAuftrag, const nlohmann::json& payment,
                   const nlohmann::json& order, const std::tm& creationTime);
