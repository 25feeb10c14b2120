/*
 * Reads and writes one mapping table by the pair of POS order id and active shop-subshop. Both
 * functions apply the same guard to the pair and then run a single statement on the caller's
 * connection, so the lookup finds what the save wrote only while their key columns and guards
 * agree.
 */
#include "orders/order_mapping.h"

#include <stdexcept>

#include "db/active_shop.h"
#include "orders/order_defaults.h"

namespace pos {

namespace {

// The LEFT JOIN keeps a mapping whose order row is gone, with a null number; if several rows
// match, the highest kAuftrag wins.
const char* const kFindMappingSql =
    "SELECT TOP 1 m.kAuftrag, a.cAuftragsNr FROM Pos.tAuftragMapping m LEFT JOIN Verkauf.tAuftrag a "
    "ON a.kAuftrag = m.kAuftrag WHERE m.kPosAuftrag = ? AND m.kShopSubShop = ? AND m.kAuftrag IS "
    "NOT NULL ORDER BY m.kAuftrag DESC";

// HOLDLOCK holds the checked key range until the transaction ends; without it two sessions saving
// the same pair could both find no match and both insert.
const char* const kSaveMappingSql =
    "MERGE INTO Pos.tAuftragMapping WITH (HOLDLOCK) AS Target USING (SELECT ? AS kAuftrag, ? AS "
    "kPosAuftrag, ? AS kShopSubShop) AS Source ON Target.kPosAuftrag = Source.kPosAuftrag AND "
    "Target.kShopSubShop = Source.kShopSubShop WHEN MATCHED THEN UPDATE SET Target.kAuftrag = "
    "Source.kAuftrag WHEN NOT MATCHED BY TARGET THEN INSERT (kAuftrag, kPosAuftrag, kShopSubShop) "
    "VALUES (Source.kAuftrag, Source.kPosAuftrag, Source.kShopSubShop);";

}  // namespace

std::optional<MappedOrder> findMappedOrder(DbConnection* conn, const ActiveShop& shop,
                                           int32_t posOrderId) {
  int32_t subshop = shop.kShopSubshop;
  if (posOrderId < 1 || subshop < 1) return std::nullopt;
  DbRows rows;
  if (!conn->pool->execute(conn, kFindMappingSql, {sqlInt(posOrderId), sqlInt(subshop)}, rows)) {
    throw std::runtime_error("order mapping lookup failed");
  }
  if (rows.empty() || rows[0].empty() || rows[0][0].kind == ColumnKind::null) return std::nullopt;
  MappedOrder mapped;
  mapped.kAuftrag = columnToInt(rows[0][0], "kAuftrag");
  // A key below 1 counts as not mapped, which keeps the promise that a returned MappedOrder has a
  // usable key.
  if (mapped.kAuftrag < 1) return std::nullopt;
  if (rows[0].size() > 1) mapped.orderNumber = rows[0][1].text;
  return mapped;
}

void saveOrderMapping(DbConnection* conn, const ActiveShop& shop, int32_t kAuftrag,
                      int32_t posOrderId) {
  int32_t subshop = shop.kShopSubshop;
  if (posOrderId < 1 || subshop < 1) return;
  DbRows rows;
  // The new ERP key is bound first here, whereas the lookup starts with the POS id.
  if (!conn->pool->execute(conn, kSaveMappingSql,
                           {sqlInt(kAuftrag), sqlInt(posOrderId), sqlInt(subshop)}, rows)) {
    throw std::runtime_error("order mapping save failed");
  }
}

}  // namespace pos
