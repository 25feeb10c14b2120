// The pairing state and the /v1/client handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/router.h"
#include "service/log.h"

namespace pos {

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

// A kind of reply kept with its members in place. Every reply writes all of its values again,
// texts into the strings already there, so building a reply allocates nothing once they have
// grown. Both kinds have the same ten members. The references point into its own object, so it
// is never copied.
struct PairingReply {
  PairingReply() = default;
  PairingReply(const PairingReply&) = delete;
  PairingReply& operator=(const PairingReply&) = delete;

  nlohmann::json reply = nlohmann::json::object();
  nlohmann::json& authCode = reply["authCode"];
  nlohmann::json& authToken = reply["authToken"];
  nlohmann::json& certificateFingerprint = reply["certificateFingerprint"];
  nlohmann::json& certificateSerialNumber = reply["certificateSerialNumber"];
  nlohmann::json& mandantDatabase = reply["mandantDatabase"];
  nlohmann::json& mandantId = reply["mandantId"];
  nlohmann::json& mandantName = reply["mandantName"];
  nlohmann::json& name = reply["name"];
  nlohmann::json& serverFingerprint = reply["serverFingerprint"];
  nlohmann::json& serverTimestamp = reply["serverTimestamp"];
};

// After this many wrong codes within one window, the codes of that peer address are answered
// as wrong without being looked up until the window, counted from its first wrong code, ends.
inline constexpr int kMaxWrongPairingCodes = 5;

// Lives for the whole run and is never persisted; codes and sessions do not expire.
struct PairingState {
  std::unordered_map<std::string, PendingCode> pending;      // keyed by the code
  std::unordered_map<std::string, PairingSession> sessions;  // keyed by the token
  std::unordered_map<std::string, WrongCodeWindow> wrongCodes;  // keyed by peer address
  // The window of wrong codes in ms. Set before serving starts (a test build sets its own).
  int64_t wrongCodeWindowMs = 60000;
  // The reply objects of buildPairedReply and buildShortCodeReply.
  PairingReply pairedReply;
  PairingReply shortCodeReply;
  LineClock clock;  // their serverTimestamp, formatted once a second

  // Both replace an entry with the same key.
  void addPending(const std::string& code, const std::string& clientName);
  void addSession(const std::string& token, const std::string& clientName);
};

// GET /v1/client: a six-byte pending code of state is consumed for the token and the tenant
// data; a code of one to four bytes gets the server's fingerprint data and consumes nothing.
// Wrong six-byte codes are limited per peer address (see kMaxWrongPairingCodes).
void handleClient(PairingState& state, const Request& request, Response& response,
                  RouteContext& context);

// Each returns its reply object of state, filled anew for this reply; it stays valid until the
// next call of the same builder on the same state.
const nlohmann::json& buildPairedReply(PairingState& state, const std::string& authCode,
                                       const nlohmann::json& identity);
const nlohmann::json& buildShortCodeReply(PairingState& state, const nlohmann::json& identity);

}  // namespace pos
