// What one body may cost: nesting, the number of orders in a batch and the size of one order,
// through the real server; a refused body writes nothing.

#include "order_server.h"

namespace {

using namespace order_test;

const char* const kTooDeep = "order body nested deeper than 256 levels refused";
const char* const kTooMany = "orders refused: a batch holds at most 10000";

struct OrderBodyLimits : SuiteServer<OrderBodyLimits> {
  static void settle() {
    ASSERT_TRUE(support::waitForEarlierRequestLines(s->server)) << s->server.output();
  }

  // Posts a body that must be refused with 500 "[]" and checks that nothing was written.
  void expectRefused(const std::string& body, const std::string& warning, int warnings) {
    std::string what = body.substr(0, 60);
    settle();
    int deep = s->server.countInOutput(kTooDeep);
    int many = s->server.countInOutput(kTooMany);
    int summaries = s->server.countInOutput("POST /v1/order:");
    int logged = countInFile(s->server, "logs/orders.log", " externalId=");
    Snapshot before = snapshot(s->erp);
    Reply reply = s->postRaw(body);
    EXPECT_EQ(reply.status, 500) << what;
    EXPECT_EQ(reply.body, "[]") << what;
    settle();
    EXPECT_EQ(s->server.countInOutput("POST /v1/order:"), summaries) << what;
    EXPECT_EQ(s->server.countInOutput(kTooDeep), deep + (warning == kTooDeep ? warnings : 0)) << what;
    EXPECT_EQ(s->server.countInOutput(kTooMany), many + (warning == kTooMany ? warnings : 0)) << what;
    EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId="), logged) << what;
    EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "") << what;
  }
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string batchOf(size_t n, const std::string& element) {
  std::string body = "{\"orders\":[";
  for (size_t i = 0; i < n; i++) body += (i ? "," : "") + element;
  return body + "]}";
}

TEST_F(OrderBodyLimits, OnlyABodyThatParsesIsToldAboutItsDepth) {
  struct Case {
    std::string body;
    bool isJson;  // refused with the WARN; otherwise without a word
  } cases[] = {
      {std::string("{\"orders\":[{\"a\":").append(nested(255)).append("}]}"), true},  // 258 levels
      {nested(257), true},
      {"{\"orders\":[{\"a\":" + std::string(300, '[') + "}]}", false},  // never closed
      {std::string(100000, '['), false},
      {nested(300) + " x", false},
      {"{\"orders\":[" + nested(300) + "}", false},
      {std::string("[").append(nested(300)).append(",]"), false},
  };
  for (const Case& c : cases) expectRefused(c.body, c.isJson ? kTooDeep : "", c.isJson ? 1 : 0);
  // 256 levels are allowed: the nested value is an ordinary field of an order.
  json order = json::parse(R"({"externalId":"deep","settings":{"deliver":false}})");
  order["extra"] = json::parse(nested(253));  // body, orders, order, then 253 levels
  EXPECT_EQ(s->post(json::array({order})).body, R"([{"externalOrderId":"deep","message":"","status":"OK"}])");
}

TEST_F(OrderBodyLimits, ABatchOfMoreThanTenThousandOrdersIsRefusedWhole) {
  settle();
  int warnings = s->server.countInOutput(kTooMany);
  expectRefused(batchOf(10001, "{}"), kTooMany, 1);
  EXPECT_TRUE(s->server.waitForOutput("order batch of 10001 orders refused: a batch holds at most 10000"));
  expectRefused("{\"orders\":[{\"externalId\":\"x\"}],\"orders\":[" + batchOf(20000, "7").substr(11), kTooMany,
                1);
  EXPECT_TRUE(s->server.waitForOutput("order batch of 20000 orders refused"));
  EXPECT_EQ(s->server.countInOutput(kTooMany), warnings + 2);

  // Ten thousand is allowed: elements that are not orders fail one by one and write nothing.
  Reply reply = s->postRaw(batchOf(10000, "7"));
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.results.is_array());
  EXPECT_EQ(reply.results.size(), 10000u);
  EXPECT_EQ(reply.results.back(),
            errorResult("", "order is not a JSON object"));
  EXPECT_TRUE(s->server.waitForOutput("POST /v1/order: 10000 order(s), 0 OK, 10000 ERROR"));
}

TEST_F(OrderBodyLimits, AnOrderOfMoreThanAHundredThousandValuesFailsAloneAndIsNeverLogged) {
  int logged = countInFile(s->server, "logs/orders.log", " externalId=");
  // The order, its externalId, settings, deliver and "x" values, and the numbers of "x": one
  // hundred thousand values are still built, one more are not.
  size_t numbers = 100000 - 5;
  std::string values(2 * numbers - 1, '1');
  for (size_t i = 1; i < values.size(); i += 2) values[i] = ',';
  std::string limit = R"({"externalId":"limit","settings":{"deliver":false},"x":[)" + values + "]}";
  std::string over = R"({"externalId":"over","settings":{"deliver":false},"x":[)" + values + ",1]}";
  std::string body = "{\"orders\":[" + limit + "," + over + ",[" + values + "],{\"externalId\":\"after\"," +
                     "\"settings\":{\"deliver\":false}}]}";
  Reply reply = s->postRaw(body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"([{"externalOrderId":"limit","message":"","status":"OK"},)"
            R"({"externalOrderId":"over","message":"order holds more than 100000 JSON values","status":"ERROR"},)"
            R"({"externalOrderId":"","message":"order is not a JSON object","status":"ERROR"},)"
            R"({"externalOrderId":"after","message":"","status":"OK"}])");
  EXPECT_TRUE(s->server.waitForOutput("order externalId=over failed: order holds more than 100000 JSON values"));
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId="), logged + 2);
  EXPECT_EQ(countInFile(s->server, "logs/orders.log", " externalId=over "), 0);
}

// With equal keys the last "orders" member is the batch, as for a parsed document.
TEST_F(OrderBodyLimits, TheLastOrdersMemberIsTheBatch) {
  Snapshot before = snapshot(s->erp);
  Reply reply = s->postRaw(R"({"orders":[{"externalId":"first"}],"x":1,"orders":[5]})");
  EXPECT_EQ(reply.body, R"([{"externalOrderId":"","message":"order is not a JSON object","status":"ERROR"}])");
  reply = s->postRaw(R"({"orders":[{"externalId":"first"}],"orders":{"a":1}})");
  EXPECT_EQ(reply.body, "[]");
  EXPECT_EQ(firstDifference(before, snapshot(s->erp)), "");
}

}  // namespace
