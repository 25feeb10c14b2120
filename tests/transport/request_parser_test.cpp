// The llhttp callbacks and message completion, fed directly without a socket or TLS.

#include <gtest/gtest.h>

#include <map>

#include "http/connection.h"
#include "http/http_server.h"
#include "http/request_parser.h"

using namespace pos;

namespace {

// A copy of one request as the callback saw it, so that it outlasts the parser's reuse of the
// connection for the next message. The cases fill it by position, so the order of the members
// matters.
struct Seen {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;
  bool responseReset = false;  // the Response was fresh when the callback ran

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << s.method << " " << s.path << " ?" << s.query << " [" << s.body << "]";
  for (const auto& [name, value] : s.headers) out << " {" << name << ": " << value << "}";
  return out;
}

// Filled by captureRequest, which is handed nothing but the connection; SetUp and the loops over
// cases clear it.
std::vector<Seen> seen;

// Stands in for the server's request handler and runs inside feed() whenever a message completes.
// It records the request and whether the Response had its starting values, then spoils the
// Response: if the next message did not reset it, responseReset would be false there.
void captureRequest(ClientConnection* conn) {
  const Request& r = conn->request;
  Seen s{r.method, r.path, r.query, std::string(r.body.begin(), r.body.end()),
         std::map<std::string, std::string>(r.headers.begin(), r.headers.end()),
         conn->response.conn == conn && conn->response.status == 200 && !conn->response.sent &&
             conn->response.body.empty()};
  seen.push_back(s);
  // What a handler leaves behind must not leak into the next request.
  conn->response.sent = true;
  conn->response.status = 404;
  conn->response.body = "old";
}

// Bytes go from feed() through parseRequestBytes into the llhttp callbacks, which fill
// conn.request; completion calls captureRequest through conn.http, and the tests compare what it
// left in seen.
class RequestParser : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    http.requestCallback = captureRequest;
    conn.http = &http;
    initRequestParser(&conn);
  }

  // Feeds the pieces one llhttp_execute each, stopping at the first error.
  llhttp_errno_t feed(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      // The parser's state lives in conn between calls, so the end of a piece acts like the end of
      // a socket read, even in the middle of a token.
      llhttp_errno_t result = parseRequestBytes(&conn, piece.data(), piece.size());
      if (result != HPE_OK) return result;
    }
    // This says that no piece failed, not that a message was completed, which is why the tests
    // check the size of seen as well.
    return HPE_OK;
  }
  llhttp_errno_t feed(const std::string& bytes) { return feed(std::vector<std::string>{bytes}); }

  // conn points to http, so http is declared first and destroyed last.
  HttpServer http;
  ClientConnection conn;  // no handles: the timer restart at completion does nothing
};

TEST_F(RequestParser, FillsTheRequestFromOneMessage) {
  struct Case {
    std::string wire;
    Seen expected;
  };
  // The rules these pin: "/api" is dropped before "/v1" but kept before "/v2"; the query starts at
  // the first '?'; the path is not percent-decoded; header names differ by case, and a repeated
  // name keeps its last value, even an empty one; blanks are stripped before a value but not after
  // it. X-A: 1, x-a: 2, X-A: 3 thus leaves X-A as 3 and x-a as 2.
  const Case cases[] = {
      {"GET /api/v1/category?limit=5 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/v1/category", "limit=5", "", {{"Host", "x"}}, true}},
      {"GET /v1/init HTTP/1.1\r\n\r\n", {"GET", "/v1/init", "", "", {}, true}},
      {"GET /v1/x?a=1?b=2 HTTP/1.1\r\n\r\n", {"GET", "/v1/x", "a=1?b=2", "", {}, true}},
      {"GET /v1%2Finit? HTTP/1.1\r\n\r\n", {"GET", "/v1%2Finit", "", "", {}, true}},
      {"GET /api/v2/x HTTP/1.1\r\n\r\n", {"GET", "/api/v2/x", "", "", {}, true}},
      {"GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nX-A: 3\r\n\r\n",
       {"GET", "/", "", "", {{"X-A", "3"}, {"x-a", "2"}}, true}},
      {"GET / HTTP/1.1\r\nX-A: 1\r\nX-A:\r\nX-B:\r\nX-C:  padded  \r\n\r\n",
       {"GET", "/", "", "", {{"X-A", ""}, {"X-B", ""}, {"X-C", "padded  "}}, true}},
      {"POST /v1/order HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       {"POST", "/v1/order", "", "hello", {{"Content-Length", "5"}}, true}},
      {"POST /v1/order HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n",
       {"POST", "/v1/order", "", "Wikipedia", {{"Transfer-Encoding", "chunked"}}, true}},
      {"OPTIONS * HTTP/1.1\r\n\r\n", {"OPTIONS", "*", "", "", {}, true}},
      {"GET /x HTTP/1.0\r\n\r\n", {"GET", "/x", "", "", {}, true}},
  };
  for (const Case& c : cases) {
    seen.clear();
    conn.parse = ParseProgress{};
    initRequestParser(&conn);
    ASSERT_EQ(feed(c.wire), HPE_OK) << c.wire;
    ASSERT_EQ(seen.size(), 1u) << c.wire;
    EXPECT_EQ(seen[0], c.expected) << c.wire;
  }
}

TEST_F(RequestParser, SplitAnywhereGivesTheSameRequest) {
  const std::string wire =
      "POST /api/v1/order?limit=5&x=%41 HTTP/1.1\r\nContent-Type: application/json\r\n"
      "X-Long-Header-Name: some value with blanks\r\nContent-Length: 11\r\n\r\n{\"a\":[1,2]}";
  ASSERT_EQ(feed(wire), HPE_OK);
  ASSERT_EQ(seen.size(), 1u);
  // The unsplit parse is the reference for all the splits, so its path and header count are
  // checked first.
  const Seen whole = seen[0];
  EXPECT_EQ(whole.path, "/v1/order");
  EXPECT_EQ(whole.headers.size(), 3u);

  // Neither piece is ever empty. A cut at 7 gives "POST /a" and "pi/v1/order...", so the prefix
  // can be recognised only once the URL is put together again; other cuts fall within header
  // names, values, line ends and the body.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    seen.clear();
    initRequestParser(&conn);
    ASSERT_EQ(feed({wire.substr(0, cut), wire.substr(cut)}), HPE_OK) << cut;
    ASSERT_EQ(seen.size(), 1u) << cut;
    EXPECT_EQ(seen[0], whole) << "split at " << cut;
  }
  seen.clear();
  initRequestParser(&conn);
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  ASSERT_EQ(feed(bytes), HPE_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], whole);
}

TEST_F(RequestParser, PipelinedRequestsStartEmpty) {
  // All three arrive in one piece, so the callback runs three times within one feed. The second
  // has neither headers nor body: a leftover X-First or "ab" would show in it.
  ASSERT_EQ(feed("POST /v1/order HTTP/1.1\r\nX-First: 1\r\nContent-Length: 2\r\n\r\nab"
                 "GET /v1/init HTTP/1.1\r\n\r\n"
                 "GET /v1/client?authCode=1 HTTP/1.1\r\nX-Third: 3\r\n\r\n"),
            HPE_OK);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "ab");
  EXPECT_EQ(seen[1], (Seen{"GET", "/v1/init", "", "", {}, true}));
  EXPECT_EQ(seen[2], (Seen{"GET", "/v1/client", "authCode=1", "", {{"X-Third", "3"}}, true}));
}

TEST_F(RequestParser, EndsTheStreamOnMalformedOrFinalRequests) {
  struct Case {
    std::string wire;
    size_t requests;  // delivered before the error
    llhttp_errno_t error;
  };
  // A final request gives an error only when something other than line ends follows it. HTTP/1.0
  // is final unless it asks for keep-alive, hence two requests there. An upgrade or CONNECT is
  // delivered and then pauses the parser, so the result is not HPE_OK although the request was
  // good.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\nBREW@ / HTTP/1.1\r\n\r\n", 1, HPE_INVALID_METHOD},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1,
       HPE_CLOSED_CONNECTION},
      {"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1, HPE_CLOSED_CONNECTION},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n\r\n", 2, HPE_OK},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n\r\n\r\n", 1, HPE_OK},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 1,
       HPE_PAUSED_UPGRADE},
      {"CONNECT host:443 HTTP/1.1\r\n\r\n", 1, HPE_PAUSED_UPGRADE},
      {"GET / HTTP/9.9\r\n\r\n", 0, HPE_INVALID_VERSION},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 0,
       HPE_UNEXPECTED_CONTENT_LENGTH},
  };
  for (const Case& c : cases) {
    seen.clear();
    // The case before may have stopped in the middle of a message, so both the progress and the
    // parser start afresh.
    conn.parse = ParseProgress{};
    initRequestParser(&conn);
    EXPECT_EQ(feed(c.wire), c.error) << c.wire;
    EXPECT_EQ(seen.size(), c.requests) << c.wire;
  }
  // The bytes after the last request may also arrive later.
  seen.clear();
  conn.parse = ParseProgress{};
  initRequestParser(&conn);
  // The lone line end is passed over; the "G" would begin another message and brings the error.
  EXPECT_EQ(feed({"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n", "G"}),
            HPE_CLOSED_CONNECTION);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RequestParser, RefusesHeadsAndBodiesOverTheirLimits) {
  // One byte over the limit, so a value, a URL or a header name made of it breaks the limit by
  // itself.
  const std::string big(kMaxRequestHeadBytes + 1, 'v');
  struct Case {
    std::string wire;
    const char* limit;  // nullptr: accepted
  };
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  // No line is longer than 33 bytes, but together they come to 97890, so this is refused only if
  // the limit counts the head as a whole.
  for (int i = 0; i < 3000; ++i) {
    manyHeaders += "X-Header-" + std::to_string(i) + ": 0123456789abcdef\r\n";
  }
  manyHeaders += "\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + big.substr(0, 60000) + "\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "request head"},
      {"GET /" + big + " HTTP/1.1\r\n\r\n", "request head"},
      {"GET / HTTP/1.1\r\n" + big + ": x\r\n\r\n", "request head"},
      {manyHeaders, "request head"},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBodyBytes + 1) +
           "\r\n\r\nab",
       "request body"},
  };
  for (const Case& c : cases) {
    seen.clear();
    conn.parse = ParseProgress{};
    initRequestParser(&conn);
    llhttp_errno_t result = feed(c.wire);
    if (!c.limit) {
      EXPECT_EQ(result, HPE_OK);
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    EXPECT_NE(result, HPE_OK) << c.limit;
    EXPECT_TRUE(seen.empty());
    // limitExceeded names the limit that was passed, which sets this refusal apart from a
    // malformed request. The body case sends two bytes of the length it declares, so it is refused
    // on the declaration.
    ASSERT_NE(conn.parse.limitExceeded, nullptr) << c.limit;
    EXPECT_STREQ(conn.parse.limitExceeded, c.limit);
    EXPECT_TRUE(conn.request.body.empty());  // nothing of a refused body is stored
  }
}

TEST_F(RequestParser, ChunkedBodyIsBoundedWhileItArrives) {
  const std::string chunk(1024 * 1024, 'b');
  char size[32];
  // A chunk's size is written in hex: 1048576 bytes become "100000".
  snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
  std::vector<std::string> pieces = {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"};
  // The chunks add up to exactly the limit only while kMaxRequestBodyBytes is a whole number of
  // MiB; otherwise the last one would overshoot and the body meant to fit would be refused.
  for (size_t sent = 0; sent < kMaxRequestBodyBytes; sent += chunk.size()) {
    pieces.push_back(size + chunk + "\r\n");
  }
  // The copy gets the closing chunk, while pieces stays open for one more byte.
  std::vector<std::string> exact = pieces;
  exact.push_back("0\r\n\r\n");
  EXPECT_EQ(feed(exact), HPE_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), kMaxRequestBodyBytes);

  seen.clear();
  initRequestParser(&conn);
  pieces.push_back("1\r\nx\r\n0\r\n\r\n");
  // A chunked body declares no total, so the refusal comes from a callback as the data arrives;
  // llhttp reports that as HPE_USER.
  EXPECT_EQ(feed(pieces), HPE_USER);
  EXPECT_TRUE(seen.empty());
  ASSERT_NE(conn.parse.limitExceeded, nullptr);
  EXPECT_STREQ(conn.parse.limitExceeded, "request body");
}

TEST(HttpLimits, DefaultsAreTheShippedOnes) {
  const HttpLimits limits;
  struct Case {
    const char* name;
    uint64_t value, expected;
  };
  // 256 MiB is 268435456 bytes, the number a server with default limits prints when it refuses a
  // request body.
  const Case cases[] = {
      {"connection timeout", limits.connectionTimeoutMs, 300000},
      {"unsent replies", limits.unsentReplyLimit, 256u * 1024 * 1024},
      {"linger without input", limits.lingerQuietMs, 5000},
      {"linger in all", limits.lingerTotalMs, 30000},
      {"shutdown writes", limits.shutdownWriteLimitMs, 30000},
      {"bodies", limits.requestBodyBudget, 256u * 1024 * 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

}  // namespace
