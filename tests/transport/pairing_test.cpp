// The pairing state behind the handshake: what a request consumes and registers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "sync/pairing.h"

using namespace pos;

namespace {

// Each test starts with one pending code and one session, both for ZARN-POS, and with an identity
// whose authToken is the key of that session. A pairing that succeeds under this identity
// overwrites the session instead of adding one, so the tests tell the two apart by clientName.
class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.addPending("123456", "ZARN-POS");
    state.addSession("tok", "ZARN-POS");
    context.identity = {{"authToken", "tok"}, {"mandantId", "7"}};
  }

  // Calls the handler directly, with the query still percent-encoded. Request and Response are new
  // on each call, while state and context carry over from one call to the next within a test.
  Response pair(const std::string& query) {
    Request request;
    request.method = "GET";
    request.path = "/v1/client";
    request.query = query;
    Response response;
    handleClient(state, request, response, context);
    return response;
  }

  PairingState state;
  RouteContext context;
};

TEST_F(PairingTest, ACodeIsConsumedOnceAndRegistersTheTokenForTheName) {
  Response paired = pair("authCode=123456&name=Kasse+2");
  EXPECT_EQ(paired.status, 200);
  EXPECT_TRUE(state.pending.empty());
  ASSERT_EQ(state.sessions.count("tok"), 1u);
  EXPECT_EQ(state.sessions["tok"].clientName, "Kasse 2");
  EXPECT_EQ(state.sessions["tok"].token, "tok");
  // Zero, or a time in seconds instead of milliseconds, would fall far short of this bound.
  EXPECT_GT(state.sessions["tok"].createdMs, 1600000000000);

  // The query has no name, so a second pairing would have put the default name in place of "Kasse
  // 2".
  EXPECT_EQ(pair("authCode=123456").body,
            R"({"Message":"Der Authentifizierungscode ist falsch."})");
  EXPECT_EQ(state.sessions["tok"].clientName, "Kasse 2");
}

TEST_F(PairingTest, WithoutNameTheSessionIsForTheDefaultClient) {
  // The session from SetUp goes first, so that the one counted below can come from this pairing
  // alone.
  state.sessions.clear();
  context.identity = {{"authToken", ""}};  // no token configured
  EXPECT_EQ(pair("authCode=123456").status, 200);
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions.begin()->first, "");
  EXPECT_EQ(state.sessions.begin()->second.clientName, "ZARN-POS");
}

TEST_F(PairingTest, RefusedAndShortCodesChangeNothing) {
  for (const char* query : {"authCode=12", "authCode=1234", "authCode=654321", "authCode=12345",
                            "authCode=1234567", "", "authCode="}) {
    pair(query);
    EXPECT_EQ(state.pending.size(), 1u) << query;
    EXPECT_EQ(state.pending.count("123456"), 1u) << query;
    ASSERT_EQ(state.sessions.size(), 1u) << query;
    EXPECT_EQ(state.sessions["tok"].clientName, "ZARN-POS") << query;
  }
}

// The length is counted in bytes after decoding: the last code has three letters but six bytes,
// and its query form of 18 characters still matches, whereas "12345" and the empty code are
// refused although both are pending.
TEST_F(PairingTest, OnlySixByteCodesCanMatch) {
  state.addPending("12345", "ZARN-POS");
  state.addPending("", "ZARN-POS");
  state.addPending("\xC3\xA4\xC3\xB6\xC3\xBC", "ZARN-POS");  // three two-byte letters
  EXPECT_EQ(pair("authCode=12345").status, 400);
  EXPECT_EQ(pair("authCode=").status, 400);
  EXPECT_EQ(pair("authCode=%C3%A4%C3%B6%C3%BC").status, 200);
  EXPECT_EQ(state.pending.count("12345"), 1u);
  EXPECT_EQ(state.pending.count(""), 1u);
}

// Each reply shows the identity of its own request, whatever an earlier reply carried.
TEST_F(PairingTest, EachReplyCarriesItsOwnRequestsIdentity) {
  struct Case {
    nlohmann::json identity;
    const char* query;
    const char* member;
    nlohmann::json expected;
  } cases[] = {
      {{{"authToken", "tok"}, {"mandantId", "7"}, {"certificateFingerprint", "FP-1"}}, "authCode=1",
       "certificateFingerprint", "FP-1"},
      {{{"authToken", "tok"}, {"mandantId", "8"}}, "authCode=1", "certificateFingerprint", ""},
      {{{"authToken", "tok"}, {"mandantId", "8"}}, "authCode=1", "mandantId", "8"},
      {{{"authToken", "tok"}, {"mandantId", 9}}, "authCode=1", "mandantId", 9},
      {{{"authToken", "tok"}, {"mandantName", "Filiale"}}, "authCode=123456", "mandantName", "Filiale"},
      {{{"authToken", "tok"}}, "authCode=12", "authToken", nullptr},
      {{{"authToken", "tok"}}, "authCode=12", "mandantName", nullptr},
  };
  // State is not reset between cases, so "123456", which pairing uses up, can stand in just one of
  // them. The [] on the parsed reply yields null for an absent member, so nullptr matches a
  // missing member as well as a null one.
  for (const Case& c : cases) {
    context.identity = c.identity;
    Response response = pair(c.query);
    ASSERT_EQ(response.status, 200) << c.query;
    EXPECT_EQ(nlohmann::json::parse(response.body)[c.member], c.expected) << c.query << " " << c.member;
  }
}

TEST(PairingState, WrongCodesAreCountedOverAMinute) {
  EXPECT_EQ(PairingState{}.wrongCodeWindowMs, 60000);
}

TEST_F(PairingTest, AddingAKeyAgainReplacesItsEntry) {
  state.addPending("123456", "Other");
  state.addSession("tok", "Other");
  EXPECT_EQ(state.pending.size(), 1u);
  EXPECT_EQ(state.pending["123456"].clientName, "Other");
  EXPECT_EQ(state.pending["123456"].code, "123456");
  EXPECT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions["tok"].clientName, "Other");
}

}  // namespace
