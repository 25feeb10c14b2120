/*
 * Delivers an order's lines by calling the ERP's delivery procedures one after another on the
 * caller's connection. deliverOrder chooses a warehouse and opens a session row, then reserves,
 * commits and delivers under that session's key, and finally discards pick lists and deletes the
 * session row. The XML builders only produce strings, which the statements convert to XML on the
 * server. Failed statements become std::runtime_error, and deliverOrder holds the first one back
 * until cleanup has been tried, except after a timeout.
 */
#include "orders/delivery.h"

#include <exception>
#include <stdexcept>

#include "orders/order_defaults.h"
#include "service/numbers.h"
#include "service/settings.h"

namespace pos {

namespace {

// The lowest nAuslieferungsPrio wins and equal priorities go to the lowest key, so the choice is
// repeatable. A NULL nAktiv counts as active.
const char* const kLocalWarehouseSql =
    "SELECT TOP 1 kWarenLager FROM dbo.tWarenLager WHERE nFulfillment = 0 AND ISNULL(nAktiv, 1) = 1 "
    "ORDER BY nAuslieferungsPrio, kWarenLager";

// The OUTPUT clause brings back the key of the row just inserted, so no second query has to search
// for it. dLastAction is set ten days ahead of the database server's clock.
const char* const kOpenSessionSql =
    "DECLARE @t TABLE ([kSessionId] INT);INSERT INTO dbo.tSessionId (cRechnername, kBenutzer, "
    "dLastAction) OUTPUT inserted.kSessionId INTO @t VALUES (?, ?, DATEADD(day, 10, GETDATE()));"
    "SELECT kSessionId FROM @t;";

const char* const kReserveSql =
    "DECLARE @xBestellpositionen XML = CONVERT(XML, ?);DECLARE @xLaeger XML = CONVERT(XML, ?);"
    "EXEC Auslieferung.spReserviereBestellpositionen @Bestellpositionen = @xBestellpositionen, "
    "@Laeger = @xLaeger, @Warenlagereingaenge = NULL, @nOptions = ?, @kBenutzer = ?, "
    "@kSessionId = ?";

const char* const kCommitPicklistsSql =
    "DECLARE @xBestellungen XML = CONVERT(XML, ?);DECLARE @xResult XML;"
    "EXEC Auslieferung.spPicklistenUebernehmen @Bestellungen = @xBestellungen, @kBenutzer = ?, "
    "@nTeillieferung = 0, @kSessionId = ?, @xResult = @xResult OUTPUT";

const char* const kDeliverPicklistsSql =
    "DECLARE @xHinweise XML = NULL;DECLARE @xPakete XML = CONVERT(XML, ?);DECLARE @xResult XML;"
    "EXEC Auslieferung.spPicklistenAusliefern @xHinweise = @xHinweise, @Pakete = @xPakete, "
    "@nOptions = ?, @kBenutzer = ?, @kSessionId = ?, @xResult = @xResult OUTPUT;"
    "SELECT @xResult AS xResult";

const char* const kDiscardPicklistsSql = "{CALL Auslieferung.spPicklistenVerwerfen(?, ?)}";

const char* const kCloseSessionSql = "DELETE FROM dbo.tSessionId WHERE kSessionId = ?";

const int kReserveOptions = 258;
const int kDeliverOptions = 2;

// The configured warehouse, or the first active local one of the ERP.
int32_t chooseWarehouse(DbConnection* conn) {
  // A configured key of 1 or more is used without asking the ERP; an unset variable, 0 or a
  // negative value leads to the query.
  int configured = envInt("ZARN_KWARENLAGER", 0);
  if (configured >= 1) return configured;
  DbRows rows;
  if (!conn->pool->executeNoParams(conn, kLocalWarehouseSql, rows) || rows.empty() ||
      rows[0].empty()) {
    throw std::runtime_error(
        "No local warehouse (dbo.tWarenLager.nFulfillment = 0) found; set ZARN_KWARENLAGER "
        "explicitly.");
  }
  return columnToInt(rows[0][0], "kWarenLager");
}

// For steps where only success matters: any rows returned are dropped, and the failure text tells
// the caller which step stopped.
void runStep(DbConnection* conn, const char* sql, const std::vector<SqlParam>& params,
             const char* failure) {
  DbRows rows;
  if (!conn->pool->execute(conn, sql, params, rows)) throw std::runtime_error(failure);
}

}  // namespace

// The content is inserted as it stands, without escaping, because callers pass nested elements or
// formatted numbers. Free text containing an ampersand or an angle bracket would break the
// document.
std::string xmlElement(const std::string& name, const std::string& content) {
  return "<" + name + ">" + content + "</" + name + ">";
}

std::string xmlIntElement(const std::string& name, int64_t value) {
  return xmlElement(name, std::to_string(value));
}

// The output has six decimals, so 2.5 becomes 2.500000 and 0 becomes 0.000000.
std::string xmlRealElement(const std::string& name, double value) {
  // A large quantity is written whole, however many digits "%.6f" gives it.
  return xmlElement(name, formatText("%.6f", value));
}

// Puts one Bestellposition after another without a root element, a fragment that SQL Server's XML
// type accepts. A line with position 7 and quantity 2 carries kBestellPos 7 and fAnzahl 2.000000.
// No lines give an empty string.
std::string positionsDocument(const std::vector<DeliveryLine>& lines) {
  std::string doc;
  for (const DeliveryLine& line : lines) {
    doc += xmlElement("Bestellposition", xmlIntElement("kBestellPos", line.kAuftragPosition) +
                                             xmlRealElement("fAnzahl", line.quantity));
  }
  return doc;
}

std::string warehouseDocument(int32_t kWarenlager) {
  return xmlElement("Lager", xmlIntElement("kWarenlager", kWarenlager) + xmlIntElement("nPrio", 0) +
                                 xmlIntElement("kLieferant", 0) +
                                 xmlIntElement("kAnsprechpartner", 0));
}

// The value called kAuftrag here goes into the element kBestellung, as it does in parcelDocument;
// both names carry the same key.
std::string orderDocument(int32_t kAuftrag) {
  return xmlElement("Bestellung", xmlIntElement("kBestellung", kAuftrag));
}

std::string parcelDocument(int32_t kAuftrag, int32_t kVersandArt) {
  return xmlElement("Paket", xmlIntElement("kBestellung", kAuftrag) +
                                 xmlIntElement("kVersandart", kVersandArt) +
                                 xmlRealElement("fGewicht", 0));
}

// A successful statement without a row counts as a failure too, since the later steps cannot run
// without the session key.
int32_t openDeliverySession(DbConnection* conn, int32_t kBenutzer, const std::string& machineName) {
  DbRows rows;
  if (!conn->pool->execute(conn, kOpenSessionSql, {sqlText(machineName), sqlInt(kBenutzer)},
                           rows) ||
      rows.empty() || rows[0].empty()) {
    throw std::runtime_error("failed to open delivery session");
  }
  return columnToInt(rows[0][0], "kSessionId");
}

void reservePositions(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId,
                      int32_t kWarenlager, const std::vector<DeliveryLine>& lines) {
  // deliverOrder has already ruled out an empty list; this check keeps a direct call from sending
  // an empty document.
  if (lines.empty()) return;
  runStep(conn, kReserveSql,
          {sqlText(positionsDocument(lines)), sqlText(warehouseDocument(kWarenlager)),
           sqlInt(kReserveOptions), sqlInt(kBenutzer), sqlInt(kSessionId)},
          "reserve_positions failed");
}

// Names the order but not its lines. Those went to reservePositions, so both calls have to use the
// same session key.
void commitPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId, int32_t kAuftrag) {
  runStep(conn, kCommitPicklistsSql,
          {sqlText(orderDocument(kAuftrag)), sqlInt(kBenutzer), sqlInt(kSessionId)},
          "commit_picklists failed");
}

void deliverPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId, int32_t kAuftrag,
                      int32_t kVersandArt) {
  runStep(conn, kDeliverPicklistsSql,
          {sqlText(parcelDocument(kAuftrag, kVersandArt)), sqlInt(kDeliverOptions),
           sqlInt(kBenutzer), sqlInt(kSessionId)},
          "deliver_picklists failed");
}

// Passes the user and the session but no order key, so it can be called the same way whichever
// step failed.
void discardPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId) {
  runStep(conn, kDiscardPicklistsSql, {sqlInt(kBenutzer), sqlInt(kSessionId)},
          "discard_picklists failed");
}

void closeDeliverySession(DbConnection* conn, int32_t kSessionId) {
  runStep(conn, kCloseSessionSql, {sqlInt(kSessionId)}, "failed to close delivery session");
}

void deliverOrder(DbConnection* conn, int32_t kBenutzer, int32_t kAuftrag, int32_t kVersandArt,
                  const std::vector<DeliveryLine>& lines) {
  // Without lines, neither a warehouse query nor a session row is made.
  if (lines.empty()) return;
  // Chosen before the session is opened, so a missing warehouse throws while there is nothing to
  // clean up.
  int32_t kWarenlager = chooseWarehouse(conn);
  int32_t kSessionId = openDeliverySession(conn, kBenutzer, kDeliveryMachineName);

  // The session is cleaned up whatever happens to the three steps; the first failure is passed
  // on only afterwards. A failed cleanup fails the order too: under XACT_ABORT the failed
  // statement has rolled back the order's transaction, and what follows would be committed alone.
  std::exception_ptr failure;
  try {
    // The order is fixed: lines are reserved, then the order is committed to pick lists, then
    // these are delivered. A throw skips the remaining steps.
    reservePositions(conn, kBenutzer, kSessionId, kWarenlager, lines);
    commitPicklists(conn, kBenutzer, kSessionId, kAuftrag);
    deliverPicklists(conn, kBenutzer, kSessionId, kAuftrag, kVersandArt);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a timeout the cleanup would wait as long again, for a transaction that the timeout
  // has rolled back (XACT_ABORT).
  if (failure && conn->timedOut) std::rethrow_exception(failure);
  // Runs after success as well as after failure. Each cleanup call has its own try block, so the
  // session row is still deleted when discarding fails.
  try {
    discardPicklists(conn, kBenutzer, kSessionId);
  } catch (...) {
    // An earlier failure is kept: if delivering and discarding both fail, the caller sees
    // "deliver_picklists failed".
    if (!failure) failure = std::current_exception();
  }
  try {
    closeDeliverySession(conn, kSessionId);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Rethrows the stored exception itself, so its type and message reach the caller unchanged.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pos
