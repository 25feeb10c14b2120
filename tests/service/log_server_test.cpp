// The console and the log files of the real server: outside text never splits or forges a line,
// and a log file that cannot be written does not stop serving.
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "order_batch/order_server.h"

namespace {

using nlohmann::json;
using order_test::OrderServer;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kStamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d";

// Lines that do not begin the way every line of that output begins; empty when all do.
std::string unstampedLines(const std::string& text, const std::string& lineStart) {
  std::regex start(lineStart + ".*");
  std::string bad;
  for (const std::string& line : linesOf(text)) {
    if (!std::regex_match(line, start)) bad += line + "\n";
  }
  return bad;
}

// The lines of a log file of the server once it holds `count` of them (the line of a request is
// written just after its reply has gone out), or what it holds at the deadline.
std::vector<std::string> logLines(const support::ServerProcess& server, const std::string& file, size_t count) {
  std::vector<std::string> lines;
  for (int waited = 0; waited <= 10000; waited += 5) {
    lines = linesOf(server.readFile(file));
    if (lines.size() >= count) break;
    usleep(5000);
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line breaks other than a line feed that readers such as Python's splitlines honour: the
// other control bytes that end a line, NEL, U+2028 and U+2029.
int otherLineBreaks(const std::string& text) {
  int found = 0;
  for (const std::string& breaking : {std::string("\r"), std::string("\v"), std::string("\f"), std::string("\x1c"),
                                      std::string("\x1d"), std::string("\x1e"), std::string("\xc2\x85"),
                                      std::string("\xe2\x80\xa8"), std::string("\xe2\x80\xa9")}) {
    for (size_t at = text.find(breaking); at != std::string::npos; at = text.find(breaking, at + 1)) found++;
  }
  return found;
}

TEST(ServerLogLines, OutsideTextNeverForgesALine) {
  OrderServer s;
  ASSERT_TRUE(s.start(true)) << s.server.output();

  const struct {
    std::string externalId, escaped;
  } orders[] = {
      {"7\n2026-01-01T00:00:00 #99 externalId=forged {}", "7\\n2026-01-01T00:00:00 #99 externalId=forged {}"},
      {"8\r\n\x1b[31mERROR\x1b[0m forged\x7f", "8\\r\\n\\u001b[31mERROR\\u001b[0m forged\\u007f"},
      {"REAL-1\u20282026-12-30T23:59:59 #999 externalId=FORGED-LINE {}",
       "REAL-1\\u20282026-12-30T23:59:59 #999 externalId=FORGED-LINE {}"},
      {std::string("NUL\0rest \u00fc\u2029\u0085 \U0001F600", 21), "NUL\\u0000rest \u00fc\\u2029\\u0085 \U0001F600"},
  };
  std::vector<json> posted;
  for (const auto& o : orders) {
    json order = order_test::fullOrder("0");
    order["externalId"] = o.externalId;
    order["externalOrderNumber"] = "BON-" + std::to_string(posted.size());
    json result = s.postOne(order);
    EXPECT_EQ(result.value("status", ""), "OK") << result.dump();
    posted.push_back(order);
  }

  // A message of the database with a line break in it, for an order that then fails.
  erp::Fault fault;
  fault.stage = "execute";
  fault.times = 1;
  fault.message = "deadlock\r\n2026-01-01T00:00:00 forged";
  s.erp.injectFault(fault);
  json failing = order_test::fullOrder("9");
  EXPECT_EQ(s.postOne(failing).value("status", ""), "ERROR");
  posted.push_back(failing);

  support::TlsClient client;
  ASSERT_TRUE(client.connect(s.server.port)) << client.error;
  EXPECT_EQ(client.get("/v1/pimage?path=H%0A2026-01-01T00:00:00%20forged&size=10").status, 404);
  EXPECT_EQ(client.get("/v1/missing%0D%0Aforged").status, 404);
  // The parser lets a raw tab and form feed through in the target.
  ASSERT_TRUE(client.send("GET /v1/tab\there\fend HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(client.readReply().status, 404);
  const size_t requests = std::size(orders) + 4;  // the orders, the failing one and three GETs
  std::vector<std::string> requestLines = logLines(s.server, "logs/requests.log", requests);

  std::string out = s.server.stdoutText(), err = s.server.stderrText();
  const std::string consoleStart = "\x1b\\[90m" + kStamp + "\x1b\\[0m \x1b\\[";
  EXPECT_EQ(unstampedLines(out, consoleStart), "");
  EXPECT_EQ(unstampedLines(err, consoleStart), "");
  EXPECT_EQ(otherLineBreaks(out), 0) << out;
  EXPECT_EQ(otherLineBreaks(err), 0) << err;
  EXPECT_EQ(otherLineBreaks(s.server.readFile("logs/requests.log")), 0);
  EXPECT_EQ(otherLineBreaks(s.server.readFile("logs/orders.log")), 0);
  for (const auto& o : orders) {
    EXPECT_TRUE(contains(out, ") created for externalId=" + o.escaped + "\n")) << out;
  }
  EXPECT_TRUE(contains(err, "deadlock\\r\\n2026-01-01T00:00:00 forged")) << err;
  EXPECT_TRUE(contains(err, "image not found for hash=H\\n2026-01-01T00:00:00 forged (query ok, 0 rows)\n")) << err;

  std::vector<std::string> orderLines = linesOf(s.server.readFile("logs/orders.log"));
  ASSERT_EQ(orderLines.size(), posted.size()) << s.server.readFile("logs/orders.log");
  for (size_t i = 0; i < posted.size(); i++) {
    std::string id = i < std::size(orders) ? orders[i].escaped : "9";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(orderLines[i], m, std::regex(kStamp + " #(\\d+) externalId=(.*)")))
        << orderLines[i];
    EXPECT_EQ(m[1], std::to_string(i + 1));
    std::string rest = m[2];
    ASSERT_EQ(rest.substr(0, id.size() + 1), id + " ") << rest;
    EXPECT_EQ(json::parse(rest.substr(id.size() + 1)), posted[i]);  // the JSON part is the order
  }

  std::string requestLog = s.server.readFile("logs/requests.log");
  EXPECT_EQ(unstampedLines(requestLog, kStamp + " 127\\.0\\.0\\.1 (GET|POST) /v1/"), "");
  EXPECT_EQ(requestLines.size(), requests) << requestLog;
  EXPECT_TRUE(contains(requestLog, " GET /v1/missing%0D%0Aforged 404 ")) << requestLog;
  EXPECT_TRUE(contains(requestLog, " GET /v1/tab\\there\\fend 404 ")) << requestLog;
  EXPECT_TRUE(contains(out, " GET /v1/tab\\there\\fend 404 ")) << out;
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

TEST(ServerLogLines, AHugeExternalIdAndSecretMembersOfAnOrder) {
  OrderServer s;
  ASSERT_TRUE(s.start(true)) << s.server.output();
  json order = order_test::fullOrder("0");
  order["externalOrderNumber"] = "BON-HUGE";
  order["authCode"] = "123456";
  order["billingAddress"]["authToken"] = "token-of-the-app";
  std::string body = json{{"orders", json::array({order})}}.dump();
  // The largest id the body limit lets through.
  const size_t idBytes = (32u << 20) - body.size() - 64;
  order["externalId"] = std::string(idBytes, 'E');
  body = json{{"orders", json::array({order})}}.dump();
  ASSERT_LE(body.size(), 32u << 20);

  auto sizes = [&] {
    return std::vector<size_t>{s.server.output().size(), s.server.readFile("logs/requests.log").size(),
                               s.server.readFile("logs/orders.log").size()};
  };
  std::vector<size_t> before = sizes();
  order_test::Reply reply = s.postRaw(body);
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.results.is_array() && reply.results.size() == 1) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.results[0].value("externalOrderId", "").size(), idBytes);  // the reply keeps it whole
  EXPECT_EQ(logLines(s.server, "logs/requests.log", 1).size(), 1u);
  std::vector<size_t> after = sizes();
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_LT(after[i] - before[i], 10000u) << "output, request log, order log: " << i;
  }

  const std::string cut = std::string(1024, 'E') + "...[" + std::to_string(idBytes) + " bytes]";
  std::string orderLog = s.server.readFile("logs/orders.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(orderLog, m, std::regex(kStamp + " #1 externalId=(E+\\.\\.\\.\\[\\d+ bytes\\]) (.*)\n")))
      << orderLog.substr(0, 2000);
  EXPECT_EQ(m[1], cut);
  json logged = json::parse(m[2].str());
  json expected = order;
  expected["externalId"] = cut;
  expected["authCode"] = "********";
  expected["billingAddress"]["authToken"] = "********";
  EXPECT_EQ(logged, expected);
  for (const std::string& text : {orderLog, s.server.output(), s.server.readFile("logs/requests.log")}) {
    EXPECT_FALSE(contains(text, "123456")) << text.substr(0, 2000);
    EXPECT_FALSE(contains(text, "token-of-the-app")) << text.substr(0, 2000);
  }
  EXPECT_TRUE(contains(s.server.readFile("logs/requests.log"), "\"externalOrderId\":\"" + cut + "\""));
  EXPECT_TRUE(contains(s.server.output(), "externalId=" + cut));
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output().substr(0, 2000);
}

TEST(ServerLogLines, UnwritableOrderLogWarnsOnceAndServingGoesOn) {
  OrderServer s;
  ASSERT_TRUE(s.start(true, {{"ORDER_LOG_FILE", "/dev/full"}})) << s.server.output();
  for (int i = 0; i < 3; i++) {
    json order = order_test::fullOrder(std::to_string(100 + i));
    order["externalOrderNumber"] = "BON-" + std::to_string(i);
    EXPECT_EQ(s.postOne(order).value("status", ""), "OK");
  }
  EXPECT_EQ(logLines(s.server, "logs/requests.log", 3).size(), 3u);
  EXPECT_EQ(s.server.countInOutput("cannot write /dev/full: No space left on device\n"), 1) << s.server.output();
  EXPECT_EQ(s.server.stop(SIGTERM), 0) << s.server.output();
}

}  // namespace
