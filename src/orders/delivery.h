// Delivery of an order through the ERP's picklist procedures, inside the order's transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"

namespace pos {

// One inserted position to deliver, collected in item order while the positions are written.
struct DeliveryLine {
  int32_t kAuftragPosition = 0;
  double quantity = 0;
};

// The machine name of every picklist session this server opens.
inline constexpr const char* kDeliveryMachineName = "varudud";

// Reserves, takes over and delivers the lines of order kAuftrag; nothing runs for no lines.
// Throws std::runtime_error with the failed step's message; the session is cleaned up first.
void deliverOrder(DbConnection* conn, int32_t kBenutzer, int32_t kAuftrag, int32_t kVersandArt,
                  const std::vector<DeliveryLine>& lines);

// The steps of a delivery; each throws std::runtime_error on a failed statement.
int32_t openDeliverySession(DbConnection* conn, int32_t kBenutzer, const std::string& machineName);
void reservePositions(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId,
                      int32_t kWarenlager, const std::vector<DeliveryLine>& lines);
void commitPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId, int32_t kAuftrag);
void deliverPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId, int32_t kAuftrag,
                      int32_t kVersandArt);
void discardPicklists(DbConnection* conn, int32_t kBenutzer, int32_t kSessionId);
void closeDeliverySession(DbConnection* conn, int32_t kSessionId);

// XML text as the picklist procedures take it: "<name>content</name>", nothing escaped.
std::string xmlElement(const std::string& name, const std::string& content);
std::string xmlIntElement(const std::string& name, int64_t value);
std::string xmlRealElement(const std::string& name, double value);  // "%.6f"

// The three documents of a delivery.
std::string positionsDocument(const std::vector<DeliveryLine>& lines);
std::string warehouseDocument(int32_t kWarenlager);
std::string orderDocument(int32_t kAuftrag);
std::string parcelDocument(int32_t kAuftrag, int32_t kVersandArt);

}  // namespace pos
