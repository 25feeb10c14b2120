// The positions of an ERP order, their POS mappings and their delivery lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/active_shop.h"
#include "db/pool.h"
#include "orders/delivery.h"

namespace pos {

// The values of one POS item as the position row takes them.
struct PositionFields {
  double vat = 19;
  double quantity = 1;
  double priceNet = 0;
  double discountPercent = 0;
  std::string sku;
  std::string name;
  std::string note;
  std::string unit;
};

// Reads an item leniently: numbers through jsonToDouble with their defaults (the net price
// defaults to the gross price without VAT), texts as strings. Throws the JSON library's type
// error for an item that is not an object or a text field that is not a string.
PositionFields readPositionFields(const nlohmann::json& item);

// 2 for a VAT rate strictly between 0 and 15 percent, else 1.
int32_t taxClassForVat(double vat);

// Inserts the position of one item into order kAuftrag, linked to the article whose number is
// the item's SKU; returns the new kAuftragPosition (0 when the insert gave no key). Throws the
// JSON library's type errors and std::runtime_error "article lookup failed" or
// "position insert failed" when a statement fails.
int32_t insertOrderPosition(DbConnection* conn, int32_t kAuftrag, const nlohmann::json& item);

// For an inserted position (key 1 or more): its POS mapping when the item's externalId starts
// with a number of 1 or more and the shop has an active shop-subshop, and its delivery line.
// Throws std::runtime_error "position mapping insert failed" when the mapping insert fails, and
// the JSON library's type error when externalId is not a string (whatever the key).
void recordPosition(DbConnection* conn, const ActiveShop& shop, int32_t kAuftragPosition,
                    const nlohmann::json& item, std::vector<DeliveryLine>& lines);

}  // namespace pos
