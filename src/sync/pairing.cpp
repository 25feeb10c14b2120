#include "sync/pairing.h"

#include <chrono>
#include <iterator>
#include <vector>

#include "http/connection.h"
#include "http/response.h"
#include "service/log.h"

PairingState pairingState;
int64_t wrongCodeWindowMs = 60000;

void setWrongCodeWindowForTesting(int64_t ms) { wrongCodeWindowMs = ms; }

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

bool windowOver(const WrongCodeWindow& window, SteadyTime now) {
  return now - window.started >= std::chrono::milliseconds(wrongCodeWindowMs);
}

// Whether the peer's codes go unchecked for now. An ended window is forgotten.
bool codesLocked(PairingState& state, const std::string& peer, SteadyTime now) {
  auto found = state.wrongCodes.find(peer);
  if (found == state.wrongCodes.end()) return false;
  if (windowOver(found->second, now)) {
    state.wrongCodes.erase(found);
    return false;
  }
  return found->second.count >= kMaxWrongPairingCodes;
}

void countWrongCode(PairingState& state, const std::string& peer, SteadyTime now) {
  // Ended windows of other peers are dropped once the map grows, so it stays small.
  if (state.wrongCodes.size() >= 1024) {
    for (auto it = state.wrongCodes.begin(); it != state.wrongCodes.end();) {
      it = windowOver(it->second, now) ? state.wrongCodes.erase(it) : std::next(it);
    }
  }
  WrongCodeWindow& window = state.wrongCodes[peer];
  if (window.count == 0) window.started = now;
  if (++window.count == kMaxWrongPairingCodes) {
    logMessage(WARN, "pairing codes from %s refused unchecked: %d wrong codes within %lld s",
               peer.c_str(), window.count, static_cast<long long>(wrongCodeWindowMs / 1000));
  }
}

// Each kind of reply is one object kept for the process with its members in place. Every reply
// writes all of its values again, texts into the strings already there, so building a reply
// allocates nothing once they have grown.
// Both replies have the same ten members; slot i holds the value of the i-th key below.
struct ReplyObject {
  nlohmann::json reply = nlohmann::json::object();
  std::vector<nlohmann::json*> slots;

  ReplyObject() {
    for (const char* key : {"authCode", "authToken", "certificateFingerprint",
                            "certificateSerialNumber", "mandantDatabase", "mandantId",
                            "mandantName", "name", "serverFingerprint", "serverTimestamp"}) {
      slots.push_back(&reply[key]);
    }
  }
};

void setNull(nlohmann::json& slot) { slot = nullptr; }

void setText(nlohmann::json& slot, const std::string& text) {
  if (!slot.is_string()) slot = std::string();
  slot.get_ref<std::string&>().assign(text);
}

// A member of the identity object; the empty text when it is missing.
void setIdentity(nlohmann::json& slot, const nlohmann::json& identity, const char* key) {
  static const std::string empty;
  if (identity.is_object()) {
    auto found = identity.find(key);
    if (found != identity.end()) {
      if (found->is_string()) {
        setText(slot, found->get_ref<const std::string&>());
      } else {
        slot = *found;
      }
      return;
    }
  }
  setText(slot, empty);
}

}  // namespace

void PairingState::addPending(const std::string& code, const std::string& clientName) {
  pending[code] = PendingCode{code, clientName, nowMs()};
}

void PairingState::addSession(const std::string& token, const std::string& clientName) {
  sessions[token] = PairingSession{clientName, token, nowMs()};
}

const nlohmann::json& buildPairedReply(const std::string& authCode,
                                       const nlohmann::json& identity) {
  static ReplyObject object;
  nlohmann::json** slot = object.slots.data();
  setText(*slot[0], authCode);
  setIdentity(*slot[1], identity, "authToken");
  setIdentity(*slot[2], identity, "certificateFingerprint");
  setIdentity(*slot[3], identity, "certificateSerialNumber");
  setIdentity(*slot[4], identity, "mandantDatabase");
  setIdentity(*slot[5], identity, "mandantId");
  setIdentity(*slot[6], identity, "mandantName");
  setNull(*slot[7]);
  setNull(*slot[8]);
  setText(*slot[9], currentTimestamp());
  return object.reply;
}

const nlohmann::json& buildShortCodeReply(const nlohmann::json& identity) {
  static ReplyObject object;
  nlohmann::json** slot = object.slots.data();
  setNull(*slot[0]);
  setNull(*slot[1]);
  setIdentity(*slot[2], identity, "certificateFingerprint");
  setIdentity(*slot[3], identity, "certificateSerialNumber");
  setNull(*slot[4]);
  setIdentity(*slot[5], identity, "mandantId");
  setNull(*slot[6]);
  setNull(*slot[7]);
  setIdentity(*slot[8], identity, "serverFingerprint");
  setText(*slot[9], currentTimestamp());
  return object.reply;
}

void handleClient(const Request& request, Response& response, RouteContext& context) {
  std::string authCode = queryParam(request, "authCode", "");
  std::string name = queryParam(request, "name", kDefaultClientName);

  if (authCode.size() >= 1 && authCode.size() <= 4) {
    sendJson(response, 200, buildShortCodeReply(context.identity));
    return;
  }
  if (authCode.size() != 6) {
    sendJson(response, 400, {{"Message", kNoCodeMessage}});
    return;
  }
  PairingState* state = context.pairing;
  if (!state) {
    sendJson(response, 400, {{"Message", kWrongCodeMessage}});
    return;
  }
  const std::string peer = response.conn ? response.conn->peerIp : std::string();
  SteadyTime now = std::chrono::steady_clock::now();
  if (codesLocked(*state, peer, now)) {
    sendJson(response, 400, {{"Message", kWrongCodeMessage}});
    return;
  }
  if (state->pending.count(authCode) == 0) {
    countWrongCode(*state, peer, now);
    sendJson(response, 400, {{"Message", kWrongCodeMessage}});
    return;
  }
  state->pending.erase(authCode);  // each code works once per run
  std::string token;
  if (context.identity.is_object()) {
    auto found = context.identity.find("authToken");
    if (found != context.identity.end() && found->is_string()) token = found->get<std::string>();
  }
  state->addSession(token, name);
  sendJson(response, 200, buildPairedReply(authCode, context.identity));
}
