/*
 * Writes one order item in two steps that share the position key. insertOrderPosition reads the
 * item, looks up its article and inserts the row; recordPosition then takes the returned key,
 * stores the POS mapping and appends the delivery line. A failed statement leaves either step as
 * an exception.
 */
#include "orders/order_positions.h"

#include <stdexcept>

#include "db/active_shop.h"
#include "orders/order_defaults.h"
#include "orders/order_fields.h"
#include "orders/order_mapping.h"
#include "service/numbers.h"

namespace pos {

namespace {

const char* const kFindArticleSql = "SELECT TOP 1 kArtikel FROM dbo.tArtikel WHERE cArtNr = ?";

// The new key goes through a table variable because SQL Server refuses a plain OUTPUT clause on a
// table with enabled triggers. Reservation, factor and tax key are literals, so they have no
// parameter.
const char* const kInsertPositionSql =
    "DECLARE @t TABLE ([kAuftragPosition] INT);INSERT INTO Verkauf.tAuftragPosition (kArtikel, "
    "kAuftrag, cArtNr, nReserviert, cName, cHinweis, fAnzahl, fVkNetto, fMwSt, cNameStandard, "
    "kSteuerklasse, nType, cEinheit, fFaktor, kSteuerschluessel, fRabatt) OUTPUT "
    "inserted.kAuftragPosition INTO @t VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1.0, 3, ?);"
    "SELECT kAuftragPosition FROM @t";

const char* const kInsertPositionMappingSql =
    "INSERT INTO Pos.tAuftragPositionMapping (kAuftragPosition, kPosAuftragPosition, kShopSubShop) "
    "VALUES (?, ?, ?)";

// The article key for a SKU; nothing when the ERP has no article with that number.
std::optional<int32_t> findArticle(DbConnection* conn, const std::string& sku) {
  DbRows rows;
  if (!conn->pool->execute(conn, kFindArticleSql, {sqlText(sku)}, rows)) {
    throw std::runtime_error("article lookup failed");
  }
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return columnToInt(rows[0][0], "kArtikel");
}

}  // namespace

PositionFields readPositionFields(const nlohmann::json& item) {
  PositionFields f;
  // VAT has to be read before the net price, whose default is computed from it.
  f.vat = jsonToDouble(jsonMember(item, "vat"), 19);
  f.quantity = jsonToDouble(jsonMember(item, "quantity"), 1);
  double gross = jsonToDouble(jsonMember(item, "priceGross"), 0);
  // With priceGross 119 and VAT 19 the default is 119 / 1.19 = 100. A readable priceNet wins, even
  // when it is 0.
  f.priceNet = jsonToDouble(jsonMember(item, "priceNet"), gross / (f.vat / 100 + 1));
  f.discountPercent = jsonToDouble(jsonMember(item, "discountPercent"), 0);
  f.sku = item.value("sku", "");
  // The SKU, or else "Position", stands in only for an absent name; a name sent as empty text
  // stays empty.
  f.name = item.value("name", f.sku.empty() ? std::string("Position") : f.sku);
  f.note = item.value("note", "");
  f.unit = item.value("unit", "");
  return f;
}

// 7 gives class 2, while 0, 15 and 19 give class 1.
int32_t taxClassForVat(double vat) { return vat > 0 && vat < 15 ? 2 : 1; }

int32_t insertOrderPosition(DbConnection* conn, int32_t kAuftrag, const nlohmann::json& item) {
  PositionFields f = readPositionFields(item);
  std::optional<int32_t> kArtikel;
  if (!f.sku.empty()) kArtikel = findArticle(conn, f.sku);

  // The values follow the placeholders of kInsertPositionSql, with the name bound twice. An item
  // without a known article is still inserted, with null article key, null article number and type
  // 0, so an unknown SKU survives only where it served as the name.
  std::vector<SqlParam> params = {
      kArtikel ? sqlInt(*kArtikel) : sqlNull(SqlType::int32),
      sqlInt(kAuftrag),
      kArtikel ? sqlText(f.sku) : sqlNull(SqlType::text),
      sqlText(f.name),
      sqlText(f.note),
      sqlReal(f.quantity),
      sqlReal(f.priceNet),
      sqlReal(f.vat),
      sqlText(f.name),
      sqlInt(taxClassForVat(f.vat)),
      sqlInt(kArtikel ? 1 : 0),
      sqlText(f.unit),
      sqlReal(f.discountPercent),
  };
  DbRows rows;
  if (!conn->pool->execute(conn, kInsertPositionSql, params, rows)) {
    throw std::runtime_error("position insert failed");
  }
  // The 0 makes recordPosition skip both mapping and delivery line.
  if (rows.empty() || rows[0].empty()) return 0;
  return columnToInt(rows[0][0], "kAuftragPosition");
}

void recordPosition(DbConnection* conn, const ActiveShop& shop, int32_t kAuftragPosition,
                    const nlohmann::json& item, std::vector<DeliveryLine>& lines) {
  // Read first: an externalId of the wrong type fails the order even when the insert gave no key.
  std::optional<int32_t> posId = leadingInt32(item.value("externalId", ""));
  if (kAuftragPosition < 1) return;
  int32_t subshop = shop.kShopSubshop;
  // An externalId such as "12-a" maps to 12; without a usable id only the mapping is left out, and
  // the delivery line is still added.
  if (posId && *posId >= 1 && subshop >= 1) {
    DbRows rows;
    if (!conn->pool->execute(conn, kInsertPositionMappingSql,
                             {sqlInt(kAuftragPosition), sqlInt(*posId), sqlInt(subshop)}, rows)) {
      throw std::runtime_error("position mapping insert failed");
    }
  }
  // Quantity is read with the same default of 1 as in readPositionFields; a different one would
  // deliver another amount than was ordered.
  lines.push_back({kAuftragPosition, jsonToDouble(jsonMember(item, "quantity"), 1)});
}

}  // namespace pos
