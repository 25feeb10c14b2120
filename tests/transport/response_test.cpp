// Replies without a connection, query parameters, reason phrases and the "/api" prefix.

#include <gtest/gtest.h>

#include <cmath>

#include "http/request_parser.h"
#include "http/response.h"

using namespace pos;

namespace {

// Calls the query, status text, path and reply helpers directly, without a server. The lookups run
// as tables of input and expected result, and a failing row prints its own input. The reply tests
// pass a Response that belongs to no connection, so the outcome is read back from its sent, status
// and body fields.
struct QueryCase {
  const char* query;
  const char* name;
  // A std::string because one row expects a single zero byte, which a plain C string would turn
  // into an empty value.
  std::string expected;
};

// The rows pin a plain text search for the key and "=": "limit" in "xlimit=5&limit=10" gives 5, so
// a match need not start at a parameter boundary. Only the value is decoded.
TEST(QueryParam, DecodesTheFirstOccurrenceOfTheRawKey) {
  // Differs from all the decoded values below, so falling back to the default cannot be mistaken
  // for finding an empty value.
  const std::string def = "DEF";
  const QueryCase cases[] = {
      {"limit=5&lastChangedCategory=12", "limit", "5"},
      {"limit=5&lastChangedCategory=12", "lastChangedCategory", "12"},
      {"limit=5&lastChangedCategory=12", "size", def},
      {"", "limit", def},
      {"limit=", "limit", ""},            // present but empty is not the default
      {"limit=&size=3", "limit", ""},
      {"a=%41", "a", "A"},
      {"a=x+y", "a", "x y"},
      {"a=%4g", "a", "\x04"},             // hex digits up to the first other character
      {"a=%zz", "a", std::string(1, '\0')},
      {"a=ab%4", "a", "ab%4"},            // a trailing escape too short to decode
      {"a=%", "a", "%"},
      {"a=%2", "a", "%2"},
      {"a=%2B%26", "a", "+&"},
      {"a=%C3%A4", "a", "\xC3\xA4"},
      {"a=%-1", "a", "\xFF"},             // a sign is read, the low byte kept
      {"a=% f", "a", "\x0F"},             // so is leading white space
      {"a=1&a=2", "a", "1"},
      {"lim%69t=5", "limit", def},        // the key is not decoded
      {"xlimit=5&limit=10", "limit", "5"},
      {"a=1?b=2", "b", "2"},
      {"name=Kasse%201&authCode=1234", "name", "Kasse 1"},
      {"LIMIT=5", "limit", def},
  };
  for (const QueryCase& c : cases) {
    Request request;
    request.query = c.query;
    EXPECT_EQ(queryParam(request, c.name, def), c.expected) << c.query << " / " << c.name;
  }
}

// 201 and 502 are real HTTP codes but still expect "Unknown", so a handler that uses a new status
// needs its phrase added.
TEST(StatusText, NamesTheFiveStatusesAndNothingElse) {
  const std::pair<int, std::string> cases[] = {{200, "OK"},          {400, "Bad Request"},
                                               {404, "Not Found"},   {500, "Internal Server Error"},
                                               {503, "Service Unavailable"},
                                               {201, "Unknown"},     {0, "Unknown"},
                                               {-200, "Unknown"},    {502, "Unknown"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(statusText(status), text) << status;
}

// The match is case-sensitive and only at the start. What follows "v1" is not checked, which is
// why "/api/v10" loses the prefix too.
TEST(StripApiPrefix, DropsOnlyAnApiBeforeV1) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/order", "/v1/order"}, {"/api/v1", "/v1"},        {"/api/v10", "/v10"},
      {"/api/v1/", "/v1/"},           {"/api", "/api"},          {"/api/", "/api/"},
      {"/api/v2/x", "/api/v2/x"},     {"/API/v1/x", "/API/v1/x"}, {"/api/V1/x", "/api/V1/x"},
      {"/apiv1", "/apiv1"},           {"/v1/api/v1", "/v1/api/v1"}, {"", ""},
      {"/api/api/v1", "/api/api/v1"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(stripApiPrefix(path), expected) << path;
}

TEST(SendJson, WithoutConnectionRecordsOnlyTheFirstReply) {
  Response response;
  sendJson(response, 400, {{"b", 1}, {"a", "x"}});
  EXPECT_TRUE(response.sent);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"a":"x","b":1})");  // keys sorted, compact

  // The later calls use both send functions and statuses other than 400, so a reply that overwrote
  // the first would show below.
  sendJson(response, 200, {{"other", true}});
  sendBytes(response, 200, {1, 2}, "image/png");
  sendBytes(response, 500, {}, "");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"a":"x","b":1})");
}

// By default the JSON library throws on invalid UTF-8 when it writes text. Here each bad sequence
// becomes U+FFFD instead, so one stray byte cannot cost the whole reply.
TEST(SendJson, SerialisesLikeTheJsonLibraryWithBadUtf8Replaced) {
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {{{"name", "K\xC3\xA4se"}}, "{\"name\":\"K\xC3\xA4se\"}"},  // UTF-8 as is, no \u escape
      {{{"q", "a\"b\\c\x01"}}, R"({"q":"a\"b\\c\u0001"})"},
      {{{"n", 1.0}, {"m", 0.1}, {"i", -3}}, R"({"i":-3,"m":0.1,"n":1.0})"},
      {{{"nan", std::nan("")}}, R"({"nan":null})"},
      {{{"bad", "a\xFF" "b"}}, "{\"bad\":\"a" + replacement + "b\"}"},
      {{{"cut", "ab\xC3"}}, "{\"cut\":\"ab" + replacement + "\"}"},
      {nlohmann::json::array(), "[]"},
  };
  for (const Case& c : cases) {
    Response response;
    sendJson(response, 200, c.value);
    EXPECT_EQ(response.body, c.expected);
    EXPECT_TRUE(response.sent);
  }
}

// The body field is filled by JSON replies only. The router's log lines depend on that: an empty
// body gives the short form.
TEST(SendBytes, RecordsStatusButNoBody) {
  Response bytes;
  sendBytes(bytes, 200, {1, 2, 3}, "image/png");
  EXPECT_TRUE(bytes.sent);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, "");

  Response empty;
  sendBytes(empty, 404, {}, "");
  EXPECT_TRUE(empty.sent);
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
}

}  // namespace
