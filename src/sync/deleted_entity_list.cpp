/*
 * Answers a request for deletion records with one JSON page: the handler takes cursor and limit
 * from the query string, and the list function runs the statement and turns each row into an
 * object of texts.
 */
#include "sync/deleted_entity_list.h"

#include "http/response.h"
#include "sync/sync_common.h"

namespace pos {

namespace {

// Parameters: limit, cursor. Row versions at or above the lowest one of a transaction still open
// are left for a later page.
const char* const kDeletedEntityListSql =
    "SELECT TOP (?) vDeletedEntity.kEntityId, vDeletedEntity.nEntityType,"
    " CONVERT(BIGINT, vDeletedEntity.bLastChanged) AS lastChanged FROM Pos.vDeletedEntity"
    " WHERE CONVERT(BIGINT, vDeletedEntity.bLastChanged) > ?"
    " AND CONVERT(BIGINT, vDeletedEntity.bLastChanged) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

}  // namespace

nlohmann::json listDeletedEntities(DbPool& pool, int64_t cursor, int32_t limit) {
  DbRows rows;
  pool.query(kDeletedEntityListSql, {sqlInt(limit), sqlBigInt(cursor)}, rows);
  // Starting from array() makes a page without rows read "[]"; a default json value would read
  // "null".
  nlohmann::json page = nlohmann::json::array();
  for (const DbRow& row : rows)
    page.push_back({{"entityId", columnText(row, 0)},
                    {"entityType", columnText(row, 1)},
                    {"lastChanged", columnText(row, 2)}});
  // Rows arrive in ascending order, so the last object carries the page's highest lastChanged.
  return page;
}

void handleDeletedEntity(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  int64_t cursor = queryInt64(request, "lastChangedDeletedEntity", 0);
  int32_t limit = queryInt32(request, "limit", 600);
  sendJson(response, 200, listDeletedEntities(erp.pool, cursor, limit));
}

}  // namespace pos
