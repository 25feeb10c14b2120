#include "sync/pairing.h"

#include <chrono>
#include <iterator>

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

// Replies are built member by member in key order; identity values are moved out of the
// handler's own copy of the identity.
struct ReplyBuilder {
  nlohmann::json reply = nlohmann::json::object();
  nlohmann::json::object_t& members = *reply.get_ptr<nlohmann::json::object_t*>();

  void add(const char* key, nlohmann::json value) {
    members.emplace_hint(members.end(), key, std::move(value));
  }
  // A member of the identity object; the empty text when it is missing.
  void addIdentity(nlohmann::json& identity, const char* key) {
    if (identity.is_object()) {
      auto found = identity.find(key);
      if (found != identity.end()) {
        members.emplace_hint(members.end(), key, std::move(*found));
        return;
      }
    }
    add(key, "");
  }
};

}  // namespace

void PairingState::addPending(const std::string& code, const std::string& clientName) {
  pending[code] = PendingCode{code, clientName, nowMs()};
}

void PairingState::addSession(const std::string& token, const std::string& clientName) {
  sessions[token] = PairingSession{clientName, token, nowMs()};
}

nlohmann::json buildPairedReply(const std::string& authCode, nlohmann::json identity) {
  ReplyBuilder b;
  b.add("authCode", authCode);
  b.addIdentity(identity, "authToken");
  b.addIdentity(identity, "certificateFingerprint");
  b.addIdentity(identity, "certificateSerialNumber");
  b.addIdentity(identity, "mandantDatabase");
  b.addIdentity(identity, "mandantId");
  b.addIdentity(identity, "mandantName");
  b.add("name", nullptr);
  b.add("serverFingerprint", nullptr);
  b.add("serverTimestamp", currentTimestamp());
  return std::move(b.reply);
}

nlohmann::json buildShortCodeReply(nlohmann::json identity) {
  ReplyBuilder b;
  b.add("authCode", nullptr);
  b.add("authToken", nullptr);
  b.addIdentity(identity, "certificateFingerprint");
  b.addIdentity(identity, "certificateSerialNumber");
  b.add("mandantDatabase", nullptr);
  b.addIdentity(identity, "mandantId");
  b.add("mandantName", nullptr);
  b.add("name", nullptr);
  b.addIdentity(identity, "serverFingerprint");
  b.add("serverTimestamp", currentTimestamp());
  return std::move(b.reply);
}

void handleClient(const Request& request, Response& response, RouteContext& context) {
  std::string authCode = queryParam(request, "authCode", "");
  std::string name = queryParam(request, "name", kDefaultClientName);

  if (authCode.size() >= 1 && authCode.size() <= 4) {
    sendJson(response, 200, buildShortCodeReply(std::move(context.identity)));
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
  sendJson(response, 200, buildPairedReply(authCode, std::move(context.identity)));
}
