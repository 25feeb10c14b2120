// Routing, the failure guard and the two log lines of handleRequest, on a connection without
// a socket (its replies are recorded in the Response only).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/connection.h"
#include "http/http_server.h"
#include "http/response.h"
#include "http/router.h"
#include "service/log.h"

using namespace pos;

namespace {

// Drives handleRequest on a hand-built ClientConnection and checks the recorded Response, the
// captured console text and the request log file. The fixture wires server, log and connection
// together for each test; a test then adds its routes, calls handle, and reads conn.response and
// the returned text. okHandler leaves the context it was given in lastContext, which outlives the
// request and is meaningful only after a request that reached that handler.
RouteContext lastContext;

void okHandler(const Request&, Response& response, RouteContext& context) {
  // Copied before the change below, so lastContext shows what the router passed in and not what
  // the handler made of it.
  lastContext = context;
  context.identity["authToken"] = "changed by the handler";
  sendJson(response, 200, {{"handler", "ok"}});
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place. The unique directory
    // keeps the logs of tests running side by side apart.
    char pattern[] = "/tmp/pos-router-test-XXXXXX";
    dir = mkdtemp(pattern);
    openRequestLog(log, dir + "/requests.log");
    http.requestLog = &log;
    http.identity = {{"authToken", "tok"}};
    conn.http = &http;
    conn.peerIp = "10.1.2.3";
  }
  void TearDown() override {
    closeRequestLog(log);
    std::filesystem::remove_all(dir);
  }

  // Runs one request through handleRequest; returns its console output.
  std::string handle(const std::string& method, const std::string& path,
                     const std::string& query = "") {
    conn.request = Request{};
    conn.request.method = method;
    conn.request.path = path;
    conn.request.query = query;
    // A fresh Response clears sent. Without it a second call in the same test would record
    // nothing, as only the first reply counts. The reset also drops the link to the connection, so
    // that is set again.
    conn.response = Response{};
    conn.response.conn = &conn;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    handleRequest(&conn);
    // Standard output comes first and standard error after it, so the order between the two
    // streams is lost. Both captures have to be fetched, or the next call could not start new
    // ones.
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }

  // Reads the file while the log is still open, so the checks hold only if an entry has reached
  // the file by the time handleRequest returns. An unreadable file gives an empty string.
  std::string requestLogText() const {
    std::ifstream in(dir + "/requests.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir;
  // Declared before http, which keeps a pointer to it, so it is destroyed after http.
  LogFile log;
  HttpServer http;
  // A short name for the router inside http, the same one the connection reaches through
  // conn.http.
  Router& router = http.router;
  ClientConnection conn;
};

// One GET route is registered and most rows miss it narrowly, by a trailing slash, by letter case
// or by method. HEAD and OPTIONS do not fall back to GET.
TEST_F(RouterTest, UnknownRoutesGet404WithTheUriAsReceived) {
  router.add("GET", "/v1/client", okHandler);
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    // The path, plus "?" and the query when there is one, with nothing decoded: "x=%41+b" comes
    // back unchanged.
    const char* uri;
  };
  const Case cases[] = {
      {"GET", "/v1/other", "a=1", "/v1/other?a=1"},
      {"GET", "/v1/client/", "", "/v1/client/"},
      {"GET", "/V1/client", "", "/V1/client"},
      {"HEAD", "/v1/client", "", "/v1/client"},
      {"OPTIONS", "/v1/client", "", "/v1/client"},
      {"POST", "/v1/client", "x=%41+b", "/v1/client?x=%41+b"},
      {"get", "/v1/client", "", "/v1/client"},
  };
  for (const Case& c : cases) {
    std::string console = handle(c.method, c.path, c.query);
    EXPECT_EQ(conn.response.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(conn.response.body,
              R"({"Message":"No HTTP resource was found that matches the request URI ')" +
                  std::string(c.uri) + "'.\"}");
    EXPECT_NE(console.find(std::string("10.1.2.3 ") + c.method + " " + c.uri + " 404 "),
              std::string::npos)
        << console;
  }
  // 404 bodies are not written to the request log.
  EXPECT_EQ(requestLogText().find("Message"), std::string::npos);
}

TEST_F(RouterTest, HandlerGetsPathUriAndItsOwnIdentityCopy) {
  // Answers 400 where okHandler answers 200, so the status tells which of the two ran.
  router.add("GET", "/v1/client", [](const Request&, Response& r, RouteContext&) {
    sendJson(r, 400, {{"replaced", true}});
  });
  router.add("GET", "/v1/client", okHandler);  // the second registration wins
  handle("GET", "/v1/client", "authCode=1");
  EXPECT_EQ(conn.response.status, 200);
  EXPECT_EQ(lastContext.path, "/v1/client");
  EXPECT_EQ(lastContext.uri, "/v1/client?authCode=1");
  EXPECT_EQ(lastContext.identity["authToken"], "tok");  // the server's identity reached it
  EXPECT_EQ(http.identity["authToken"], "tok");  // the handler changed only its copy

  // With an empty query the URI has no trailing "?".
  handle("GET", "/v1/client");
  EXPECT_EQ(lastContext.uri, "/v1/client");
}

TEST_F(RouterTest, HandlerFailureBecomes500AndTheProcessGoesOn) {
  // The exception text must appear on the console only; the client gets the fixed message.
  router.add("GET", "/boom", [](const Request&, Response&, RouteContext&) {
    throw std::runtime_error("no database");
  });
  router.add("GET", "/late", [](const Request&, Response& r, RouteContext&) {
    sendJson(r, 200, {{"first", 1}});
    // An int is no std::exception, so the guard must also catch what has no message to print.
    throw 42;
  });

  std::string console = handle("GET", "/boom");
  EXPECT_EQ(conn.response.status, 500);
  EXPECT_EQ(conn.response.body, R"({"Message":"An error has occurred."})");
  EXPECT_NE(console.find("ERROR\x1b[0m handler failed: no database"), std::string::npos) << console;
  EXPECT_NE(console.find("10.1.2.3 GET /boom 500 "), std::string::npos) << console;
  EXPECT_NE(requestLogText().find(" 10.1.2.3 GET /boom 500 "), std::string::npos);

  // An answer already sent stays the only one.
  console = handle("GET", "/late");
  EXPECT_EQ(conn.response.status, 200);
  EXPECT_EQ(conn.response.body, R"({"first":1})");
  EXPECT_NE(console.find("handler failed: unknown exception"), std::string::npos) << console;
}

TEST_F(RouterTest, ConsoleShowsA220BytePreviewAndTheLogTheWholeBody) {
  // The frame {"t":""} takes 8 bytes, so the text is 213 long and the body 221, one byte over the
  // preview.
  const std::string text(221 - std::string(R"({"t":""})").size(), 'x');
  router.add("GET", "/big", [&](const Request&, Response& r, RouteContext&) {
    sendJson(r, 200, {{"t", text}});
  });
  std::string console = handle("GET", "/big");
  const std::string body = R"({"t":")" + text + "\"}";
  ASSERT_EQ(body.size(), 221u);
  EXPECT_NE(console.find("10.1.2.3 GET /big 200 "), std::string::npos);
  // The line break straight after 220 bytes proves the cut, while the count in brackets still
  // gives the full 221.
  EXPECT_NE(console.find("ms [221 bytes] " + body.substr(0, 220) + "\n"), std::string::npos)
      << console;
  EXPECT_NE(requestLogText().find("ms " + body + "\n"), std::string::npos);
}

TEST_F(RouterTest, SecretsAreMaskedOnTheConsoleAndInTheLog) {
  router.add("GET", "/v1/client", [](const Request&, Response& r, RouteContext&) {
    // The secrets are 6 and 12 characters long and both become eight asterisks, so the mask does
    // not give away their length. The null name must pass through unchanged.
    sendJson(r, 200, {{"authCode", "654321"}, {"authToken", "t0ken-secret"}, {"name", nullptr}});
  });
  std::string console = handle("GET", "/v1/client", "authCode=654321&name=till");
  std::string log = requestLogText();
  // The same checks run on both texts, since masking has to cover the query and the body in each.
  for (const std::string& text : {console, log}) {
    EXPECT_EQ(text.find("654321"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0ken-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /v1/client?authCode=********&name=till 200 "), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"authCode":"********","authToken":"********","name":null})"),
              std::string::npos)
        << text;
  }
  // The byte count is that of the body as sent, not of its masked form.
  EXPECT_NE(console.find("[60 bytes]"), std::string::npos) << console;
}

TEST_F(RouterTest, RepliesWithoutJsonBodyGiveTheShortLine) {
  router.add("GET", "/image", [](const Request&, Response& r, RouteContext&) {
    sendBytes(r, 200, {1, 2, 3}, "image/png");
  });
  // Never replies, yet the request is still logged, with status 200.
  router.add("GET", "/silent", [](const Request&, Response&, RouteContext&) {});
  for (const char* path : {"/image", "/silent"}) {
    std::string console = handle("GET", path);
    EXPECT_EQ(conn.response.status, 200);
    EXPECT_EQ(console.find("bytes]"), std::string::npos) << console;
    EXPECT_TRUE(console.ends_with("ms\n")) << console;
  }
  std::string log = requestLogText();
  EXPECT_NE(log.find(" GET /image 200 "), std::string::npos);
  EXPECT_NE(log.find("ms \n"), std::string::npos) << log;  // empty body at the end of the line
}

}  // namespace
