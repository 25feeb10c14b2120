// The pairing state and the /v1/client handshake.
#pragma once

#include <chrono>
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

// The wrong six-byte codes one peer address sent in its current window.
struct WrongCodeWindow {
  std::chrono::steady_clock::time_point started{};  // at the first wrong code of the window
  int count = 0;
};

// Lives for the whole run and is never persisted; codes and sessions do not expire.
struct PairingState {
  std::unordered_map<std::string, PendingCode> pending;      // keyed by the code
  std::unordered_map<std::string, PairingSession> sessions;  // keyed by the token
  std::unordered_map<std::string, WrongCodeWindow> wrongCodes;  // keyed by peer address

  // Both replace an entry with the same key.
  void addPending(const std::string& code, const std::string& clientName);
  void addSession(const std::string& token, const std::string& clientName);
};

extern PairingState pairingState;

// After this many wrong codes within one window, the codes of that peer address are answered
// as wrong without being looked up until the window, counted from its first wrong code, ends.
inline constexpr int kMaxWrongPairingCodes = 5;

// The window in ms: 60000. Only a test build may change it, before serving starts.
extern int64_t wrongCodeWindowMs;
void setWrongCodeWindowForTesting(int64_t ms);

// GET /v1/client: a six-byte pending code is consumed for the token and the tenant data; a code
// of one to four bytes gets the server's fingerprint data and consumes nothing. Wrong six-byte
// codes are limited per peer address (see kMaxWrongPairingCodes).
void handleClient(const Request& request, Response& response, RouteContext& context);

// Each returns its one reply object of the process, filled anew for this reply; it stays valid
// until the next call of the same builder.
const nlohmann::json& buildPairedReply(const std::string& authCode,
                                       const nlohmann::json& identity);
const nlohmann::json& buildShortCodeReply(const nlohmann::json& identity);
