// The shipping and billing address rows of an ERP order.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"

namespace pos {

inline constexpr int32_t kShippingAddress = 0;
inline constexpr int32_t kBillingAddress = 1;

// Writes one Verkauf.tAuftragAdresse row of type nTyp from a POS address object (null counts as
// an empty object). Throws the JSON library's type error for a field of the wrong type, and
// std::runtime_error "shipping address insert failed" / "billing address insert failed" when the
// insert fails, so that an order never commits without its address.
void insertOrderAddress(DbConnection* conn, int32_t kAuftrag, int32_t kKunde,
                        const nlohmann::json& address, int32_t nTyp);

}  // namespace pos
