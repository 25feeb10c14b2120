// The pairing handshake through the real binary, and what it leaves in the logs.

#include <regex>

#include <nlohmann/json.hpp>

#include "server_helpers.h"

namespace {

using namespace transport_test;
using support::TlsClient;

// Six bytes long, the one length that is looked up among the pending codes. Shorter and longer
// values are answered without a lookup.
const char* const kCode = "482913";
const char* const kToken = "tok-7f3a9c";
// The server's replies are compared with these bodies as whole strings, so wording and punctuation
// must match exactly.
const char* const kNoCode = R"({"Message":"Keinen passenden Authentifizierungscode gefunden."})";
const char* const kWrongCode = R"({"Message":"Der Authentifizierungscode ist falsch."})";

// The settings the first test starts its server with. kShortReply and pairedReply repeat the
// certificate, mandant and server values literally, so a change here has to be made there too.
const support::EnvList kIdentity = {
    {"PAIRING_CODE", kCode},
    {"AUTH_TOKEN", kToken},
    {"CERTIFICATE_FINGERPRINT", "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333"},
    {"CERTIFICATE_SERIAL_NUMBER", "00112233445566778899AABBCCDDEEFF"},
    {"SERVER_FINGERPRINT", "SRV-FP"},
    {"MANDANT_ID", "3"},
    {"MANDANT_NAME", "Filiale"},
    {"MANDANT_DATABASE", "erpdb"},
};

// The reply with its clock value replaced, so whole bodies can be compared.
std::string withoutTimestamp(const std::string& body) {
  // With exceptions switched off, a body that is not JSON parses to a discarded value. is_object()
  // is false for it, so the body comes back unchanged and the caller's comparison shows it. The
  // 400 bodies are JSON but have no timestamp, and they also come back as received.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("serverTimestamp")) return body;
  std::string stamp = reply["serverTimestamp"].get<std::string>();
  // Ten characters of date, one blank and eight of time make 19, which puts the blank at index 10.
  EXPECT_EQ(stamp.size(), 19u) << stamp;  // "%Y-%m-%d %H:%M:%S"
  EXPECT_EQ(stamp[10], ' ') << stamp;
  reply["serverTimestamp"] = "T";
  // Dumping the parsed object again sorts the keys and drops white space, so the expected replies
  // below must be written compact and in key order.
  return reply.dump();
}

// The answer to a code of one to four bytes. It carries the server fingerprint but neither token
// nor mandant name, and those members are null rather than left out.
const std::string kShortReply =
    R"({"authCode":null,"authToken":null,)"
    R"("certificateFingerprint":"AAAABBBBCCCCDDDDEEEEFFFF0000111122223333",)"
    R"("certificateSerialNumber":"00112233445566778899AABBCCDDEEFF","mandantDatabase":null,)"
    R"("mandantId":"3","mandantName":null,"name":null,"serverFingerprint":"SRV-FP",)"
    R"("serverTimestamp":"T"})";

// The answer to a matching code. Compared with the short reply, the code, token, mandant name and
// database are filled in and serverFingerprint is null. Code and token are pasted in unescaped, so
// they must not contain quotes or backslashes.
std::string pairedReply(const std::string& code, const std::string& token) {
  return R"({"authCode":")" + code + R"(","authToken":")" + token +
         R"(","certificateFingerprint":"AAAABBBBCCCCDDDDEEEEFFFF0000111122223333",)"
         R"("certificateSerialNumber":"00112233445566778899AABBCCDDEEFF",)"
         R"("mandantDatabase":"erpdb","mandantId":"3","mandantName":"Filiale","name":null,)"
         R"("serverFingerprint":null,"serverTimestamp":"T"})";
}

// All cases run against one server process, so the state left by one case is what the next one
// meets. The rows cannot be reordered freely.
TEST(PairingServer, HandshakeCasesInOrder) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start(kIdentity)) << server.output();
  TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  struct Case {
    std::string query;
    int status;
    std::string body;  // timestamp replaced by "T"
  };
  // The decoded length in bytes picks the answer: none, five or seven give kNoCode, one to four
  // give the short reply, and six are looked up. Each umlaut is two bytes in UTF-8, so three of
  // them are looked up and two get the short reply. The wrong six-byte codes come before the right
  // one to show that a failed lookup consumes nothing.
  const Case cases[] = {
      {"", 400, kNoCode},
      {"authCode=", 400, kNoCode},
      {"authCode=1", 200, kShortReply},
      {"authCode=12", 200, kShortReply},
      {"authCode=123", 200, kShortReply},
      {"authCode=1234&name=x", 200, kShortReply},
      {"authCode=12345", 400, kNoCode},
      {"authCode=1234567", 400, kNoCode},
      {"authCode=48291", 400, kNoCode},     // a prefix of the code
      {"authCode=4829130", 400, kNoCode},
      {"authCode=999999", 400, kWrongCode},  // leaves the code usable
      {"authCode=%C3%A4%C3%B6%C3%BC", 400, kWrongCode},  // six bytes, looked up
      {"authCode=%C3%A4%C3%B6", 200, kShortReply},      // four bytes
      {std::string("authCode=") + kCode + "&name=Kasse+1", 200, pairedReply(kCode, kToken)},
      {std::string("authCode=") + kCode, 400, kWrongCode},  // used up
      {"authCode=12", 200, kShortReply},
  };
  // The checks do not stop the loop, so one run reports every deviating case by its query.
  for (const Case& c : cases) {
    support::HttpReply reply = client.get("/v1/client?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(withoutTimestamp(reply.body), c.body) << c.query;
  }

  // Neither the code nor the token reaches the console or the request log.
  std::string console = server.output();
  std::string log = server.readFile("logs/requests.log");
  // The mask is eight asterisks for a code of six digits, so it does not give away the length
  // either.
  EXPECT_NE(console.find("INFO\x1b[0m pairing code: ********\n"), std::string::npos) << console;
  // The query is logged as received: "Kasse+1" keeps its plus sign, and only the value of authCode
  // is replaced.
  EXPECT_NE(log.find("GET /v1/client?authCode=********&name=Kasse+1 200 "), std::string::npos)
      << log;
  // Searching the complete texts also covers the bodies logged for the successful pairing, which
  // contain both values in clear when sent.
  for (const std::string& text : {console, log}) {
    EXPECT_EQ(text.find(kCode), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
  expectCleanStop(server);
}

TEST(PairingServer, WithoutTokenOrCodeConfigured) {
  support::ServerProcess server;
  // Only the code is configured, so the other members of the reply show the defaults.
  ASSERT_TRUE(server.start({{"PAIRING_CODE", "123456"}})) << server.output();
  support::HttpReply reply = support::httpsGet(server.port, "/v1/client?authCode=123456");
  EXPECT_EQ(reply.status, 200);
  nlohmann::json body = nlohmann::json::parse(reply.body);
  // A token that is not configured is sent as an empty string, whereas the short reply sends null.
  EXPECT_EQ(body["authToken"], "");
  EXPECT_EQ(body["mandantId"], "1");
  EXPECT_EQ(body["mandantName"], "Qv-Standard");
  EXPECT_EQ(body["mandantDatabase"], "quorvane");
  // The built-in certificate constants have the forms the app expects.
  EXPECT_TRUE(std::regex_match(body["certificateFingerprint"].get<std::string>(),
                               std::regex("[0-9A-F]{40}")));
  EXPECT_TRUE(std::regex_match(body["certificateSerialNumber"].get<std::string>(),
                               std::regex("[0-9A-F]{32}")));

  // A second process beside the first, this time without any setting. Each request goes to the
  // port of the process it is meant for.
  support::ServerProcess noCode;
  ASSERT_TRUE(noCode.start()) << noCode.output();
  nlohmann::json shortReply =
      nlohmann::json::parse(support::httpsGet(noCode.port, "/v1/client?authCode=12").body);
  // Two hex digits followed by 31 groups of a dash and two more: 32 pairs, 95 characters in all.
  EXPECT_TRUE(std::regex_match(shortReply["serverFingerprint"].get<std::string>(),
                               std::regex("[0-9A-F]{2}(-[0-9A-F]{2}){31}")))
      << shortReply.dump();
  // An empty code is printed as nothing at all, not as asterisks, so the line shows that no code
  // was set.
  EXPECT_NE(noCode.output().find("INFO\x1b[0m pairing code: \n"), std::string::npos);
  // The empty code is registered but never matches.
  EXPECT_EQ(support::httpsGet(noCode.port, "/v1/client?authCode=").body, kNoCode);
  expectCleanStop(server);
  expectCleanStop(noCode);
}

}  // namespace
