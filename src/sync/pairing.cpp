#include "sync/pairing.h"

#include <chrono>
#include <iterator>

#include "http/connection.h"
#include "http/response.h"
#include "service/log.h"

namespace pos {

namespace {

const char* const kDefaultClientName = "ZARN-POS";
const char* const kWrongCodeMessage = "Der Authentifizierungscode ist falsch.";
const char* const kNoCodeMessage = "Keinen passenden Authentifizierungscode gefunden.";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The window clock is immune to changes of the system time and keeps its full resolution, so a
// window never ends early by a cut-off millisecond.
using SteadyTime = std::chrono::steady_clock::time_point;

bool windowOver(const PairingState& state, const WrongCodeWindow& window, SteadyTime now) {
  return now - window.started >= std::chrono::milliseconds(state.wrongCodeWindowMs);
}

// Whether the peer's codes go unchecked for now. An ended window is forgotten.
bool codesLocked(PairingState& state, const std::string& peer, SteadyTime now) {
  auto found = state.wrongCodes.find(peer);
  if (found == state.wrongCodes.end()) return false;
  if (windowOver(state, found->second, now)) {
    state.wrongCodes.erase(found);
    return false;
  }
  return found->second.count >= kMaxWrongPairingCodes;
}

void countWrongCode(PairingState& state, const std::string& peer, SteadyTime now) {
  // Ended windows of other peers are dropped once the map grows, so it stays small.
  if (state.wrongCodes.size() >= 1024) {
    for (auto it = state.wrongCodes.begin(); it != state.wrongCodes.end();) {
      it = windowOver(state, it->second, now) ? state.wrongCodes.erase(it) : std::next(it);
    }
  }
  WrongCodeWindow& window = state.wrongCodes[peer];
  if (window.count == 0) window.started = now;
  if (++window.count == kMaxWrongPairingCodes) {
    logMessage(LogLevel::WARN, "pairing codes from %s refused unchecked: %d wrong codes within %lld s",
               peer.c_str(), window.count, static_cast<long long>(state.wrongCodeWindowMs / 1000));
  }
}

void setNull(nlohmann::json& slot) { slot = nullptr; }

void setText(nlohmann::json& slot, const std::string& text) {
  if (!slot.is_string()) slot = std::string();
  slot.get_ref<std::string&>().assign(text);
}

// A member of the identity object, or null when it is missing.
const nlohmann::json* identityMember(const nlohmann::json& identity, const char* key) {
  if (!identity.is_object()) return nullptr;
  auto found = identity.find(key);
  return found == identity.end() ? nullptr : &*found;
}

// A member of the identity object; the empty text when it is missing.
void setIdentity(nlohmann::json& slot, const nlohmann::json& identity, const char* key) {
  static const std::string empty;
  const nlohmann::json* member = identityMember(identity, key);
  if (!member) {
    setText(slot, empty);
  } else if (member->is_string()) {
    setText(slot, member->get_ref<const std::string&>());
  } else {
    slot = *member;
  }
}

}  // namespace

void PairingState::addPending(const std::string& code, const std::string& clientName) {
  pending[code] = PendingCode{code, clientName, nowMs()};
}

void PairingState::addSession(const std::string& token, const std::string& clientName) {
  sessions[token] = PairingSession{clientName, token, nowMs()};
}

const nlohmann::json& buildPairedReply(PairingState& state, const std::string& authCode,
                                       const nlohmann::json& identity) {
  PairingReply& o = state.pairedReply;
  setText(o.authCode, authCode);
  setIdentity(o.authToken, identity, "authToken");
  setIdentity(o.certificateFingerprint, identity, "certificateFingerprint");
  setIdentity(o.certificateSerialNumber, identity, "certificateSerialNumber");
  setIdentity(o.mandantDatabase, identity, "mandantDatabase");
  setIdentity(o.mandantId, identity, "mandantId");
  setIdentity(o.mandantName, identity, "mandantName");
  setNull(o.name);
  setNull(o.serverFingerprint);
  setText(o.serverTimestamp, currentTimestamp(state.clock));
  return o.reply;
}

const nlohmann::json& buildShortCodeReply(PairingState& state, const nlohmann::json& identity) {
  PairingReply& o = state.shortCodeReply;
  setNull(o.authCode);
  setNull(o.authToken);
  setIdentity(o.certificateFingerprint, identity, "certificateFingerprint");
  setIdentity(o.certificateSerialNumber, identity, "certificateSerialNumber");
  setNull(o.mandantDatabase);
  setIdentity(o.mandantId, identity, "mandantId");
  setNull(o.mandantName);
  setNull(o.name);
  setIdentity(o.serverFingerprint, identity, "serverFingerprint");
  setText(o.serverTimestamp, currentTimestamp(state.clock));
  return o.reply;
}

void handleClient(PairingState& state, const Request& request, Response& response,
                  RouteContext& context) {
  std::string authCode = queryParam(request, "authCode", "");
  std::string name = queryParam(request, "name", kDefaultClientName);

  if (authCode.size() >= 1 && authCode.size() <= 4) {
    sendJson(response, 200, buildShortCodeReply(state, context.identity));
    return;
  }
  if (authCode.size() != 6) {
    sendJson(response, 400, {{"Message", kNoCodeMessage}});
    return;
  }
  const std::string peer = response.conn ? response.conn->peerIp : std::string();
  SteadyTime now = std::chrono::steady_clock::now();
  if (codesLocked(state, peer, now)) {
    sendJson(response, 400, {{"Message", kWrongCodeMessage}});
    return;
  }
  if (state.pending.count(authCode) == 0) {
    countWrongCode(state, peer, now);
    sendJson(response, 400, {{"Message", kWrongCodeMessage}});
    return;
  }
  state.pending.erase(authCode);  // each code works once per run
  const nlohmann::json* token = identityMember(context.identity, "authToken");
  state.addSession(token && token->is_string() ? token->get<std::string>() : std::string(), name);
  sendJson(response, 200, buildPairedReply(state, authCode, context.identity));
}

}  // namespace pos
