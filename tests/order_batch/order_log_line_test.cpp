// The order-log line written from an order's document has the bytes of the line written from its
// compact dump, for ordinary orders and for the strings that are cut or masked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/log.h"

using namespace pos;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Read in binary, so that the comparison sees the bytes as they were written. A file that cannot
// be opened gives an empty string, which the line count in the test then catches.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log lines without their time stamps (the first 19 bytes).
std::vector<std::string> linesWithoutTime(const std::string& text) {
  // Every line needs at least 19 bytes, since substr throws on a shorter one.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(19));
  return lines;
}

// Repeats the unit and cuts the result to exactly n bytes, which can split a character of several
// bytes. The unit must not be empty, or the loop would not end for n above 0.
std::string text(size_t n, const std::string& unit) {
  std::string s;
  while (s.size() < n) s += unit;
  return s.substr(0, n);
}

TEST(OrderLogLine, FromTheDocumentItIsTheLineOfTheDump) {
  const std::string euro = "\xe2\x82\xac";
  const std::string lineSeparator = "\xe2\x80\xa8";
  // The checks at the end use the positions 2 and 3 of this list, so new documents belong behind
  // those. The lengths 1024 and 1025 lie on either side of the cut; 1023 bytes and a euro sign
  // make 1026, with byte 1024 being the first of the sign's three.
  std::vector<json> orders = {
      json::object(),
      json::parse(R"({"externalId":"1001","customerNumber":"10000","paymentMethodName":"Bar",)"
                  R"("orderItems":[{"sku":"KAF-001","quantity":2,"priceGross":2.5,"vat":19}],)"
                  R"("payments":[{"paymentMethodName":"Bar","amount":5}],"settings":{"deliver":true},)"
                  R"("billingAddress":{"city":"K\u00f6ln","street":"a\"b\\c\n\t\u0001\u007f"}})"),
      {{"authCode", "123456"},
       {"customer", {{"authToken", "secret-token"}, {"authTokenX", "kept"}}},
       {"payments", {{{"authCode", ""}}, {{"authCode", nullptr}}, {{"authToken", 12}}, {{"authToken", "authCode"}}}},
       {"note", "authToken"},
       {"authToken", text(5000, "s")}},
      {{"externalId", text(1024, "a")}, {"b", text(1025, "b")}, {"c", text(1023, "c") + euro}},
      {{"quotes", text(3000, "\"")}, {"backslashes", text(2001, "\\")}, {"controls", text(1500, "\x01\n")}},
      {{"unicode", text(4000, euro + lineSeparator + "\x7f")}, {"emoji", text(2000, "\xf0\x9f\x98\x80")}},
      {{text(2000, "k"), 1}, {"authCode", text(1100, "\\")}},
      {{"numbers", {0, -1, 1.5, 1e300, -0.0, 18446744073709551615u, -9223372036854775807LL - 1}},
       {"literals", {true, false, nullptr}},
       {"nested", {{"a", {{"b", {{"c", json::array({json::object(), json::array()})}}}}}}}},
  };
  // And documents drawn from a fixed seed: strings of every length around the cut, made of the
  // pieces that escaping, cutting and masking treat apart, under secret and ordinary names.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\x7f", euro, lineSeparator,
                                           "\xc2\x85", "\xf0\x9f\x98\x80", "authCode", ":"};
  const std::vector<std::string> names = {"authCode", "authToken", "authTokenX", "x", "", "\"authCode\""};
  // Whole pieces are appended until the length is reached, so no character is split. The target is
  // at most 1100 + 900 = 2000 bytes, and the longest piece, of 8 bytes, can carry the text to
  // 2007.
  auto randomText = [&] {
    size_t length = std::uniform_int_distribution<size_t>(0, 1100)(random);
    if (random() % 4 == 0) length += 900;
    std::string t;
    while (t.size() < length) t += pieces[random() % pieces.size()];
    return t;
  };
  for (int i = 0; i < 200; i++) {
    json order = json::object();
    // A name drawn twice overwrites its earlier member, so a document can end up with fewer than
    // four.
    for (int m = 0; m < 4; m++) {
      std::string name = random() % 3 ? names[random() % names.size()] : randomText();
      json value = random() % 4 ? json(randomText()) : json::array({randomText(), 5, nullptr});
      order[name] = random() % 5 ? value : json{{names[random() % names.size()], value}};
    }
    orders.push_back(order);
  }
  // mkdtemp writes the directory's name into this buffer, so it has to be an array and not a
  // pointer to a literal.
  char dirTemplate[] = "/tmp/pos-order-log-XXXXXX";
  fs::path dir = mkdtemp(dirTemplate);
  LogFile fromDump, fromDocument;
  openOrderLog(fromDump, (dir / "dump.log").string());
  openOrderLog(fromDocument, (dir / "document.log").string());
  for (const json& order : orders) {
    // With the replace handler, dump puts a substitute for invalid UTF-8 where it would otherwise
    // throw.
    writeOrderLog(fromDump, order.dump(-1, ' ', false, json::error_handler_t::replace), "7");
    writeOrderDocumentLog(fromDocument, order, "7");
  }
  closeOrderLog(fromDump);
  closeOrderLog(fromDocument);
  std::vector<std::string> expected = linesWithoutTime(readFile(dir / "dump.log"));
  std::vector<std::string> written = linesWithoutTime(readFile(dir / "document.log"));
  // Removed before the first ASSERT, so that a failed comparison leaves no directory behind.
  fs::remove_all(dir);
  // The counts come first because the loop indexes both lists. A line break written unescaped
  // would show here as an extra line.
  ASSERT_EQ(expected.size(), orders.size());
  ASSERT_EQ(written.size(), orders.size());
  for (size_t i = 0; i < orders.size(); i++) EXPECT_EQ(written[i], expected[i]) << "order " << i;
  // Equal lines alone would also pass if both writers left out the masking or the cut, so one
  // example of each is checked by its text.
  EXPECT_NE(expected[2].find(R"("authToken":"********")"), std::string::npos);
  EXPECT_NE(expected[3].find("...[1025 bytes]"), std::string::npos);
}

}  // namespace
