// The pairing state and the /v1/client handshake.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/router.h"

struct PendingCode {
  std::string code;
  std::string clientName;
  int64_t createdMs = 0;  // ms since the epoch, system clock
};

struct PairingSession {
  std::string clientName;
  std::string token;
  int64_t createdMs = 0;
};

// Lives for the whole run and is never persisted; nothing expires.
struct PairingState {
  std::unordered_map<std::string, PendingCode> pending;      // keyed by the code
  std::unordered_map<std::string, PairingSession> sessions;  // keyed by the token

  // Both replace an entry with the same key.
  void addPending(const std::string& code, const std::string& clientName);
  void addSession(const std::string& token, const std::string& clientName);
};

extern PairingState pairingState;

// GET /v1/client: a six-byte pending code is consumed for the token and the tenant data; a code
// of one to four bytes gets the server's fingerprint data and consumes nothing.
void handleClient(const Request& request, Response& response, RouteContext& context);

nlohmann::json buildPairedReply(const std::string& authCode, const nlohmann::json& identity);
nlohmann::json buildShortCodeReply(const nlohmann::json& identity);
