// The sync lists against the stand-in ERP, in this process: a fresh ERP per test, the pool
// connected to it, the handlers called directly on the test's own ERP record with a Response
// that has no connection.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/erp_state.h"
#include "erp_fixture.h"
#include "http/router.h"
#include "support/console_capture.h"
#include "sync/product_list.h"

namespace pos {

namespace sync_test {

// Console lines written while it lives, as "LEVEL message" (see support/console_capture.h).
using ConsoleCapture = ::ConsoleCapture;

// Sets variables for one scope and restores the previous values.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using Handler = void (*)(ErpState&, const Request&, Response&, RouteContext&);

struct Reply {
  int status = 0;
  bool sent = false;
  std::string body;
  nlohmann::json json;  // the parsed body, null when it does not parse
};

// A fresh stand-in ERP with the pool connected to it, no active shop and the sync settings unset.
class SyncDbTest : public ::testing::Test {
 protected:
  Reply call(Handler handler, const std::string& query) {
    Request request;
    request.method = "GET";
    request.query = query;
    Response response;
    RouteContext context;
    handler(db_, request, response, context);
    Reply reply{response.status, response.sent, response.body, nullptr};
    reply.json = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.json.is_discarded()) reply.json = nullptr;
    return reply;
  }

  // The product page after the cursor as a JSON array, parsed from the text of the reply.
  nlohmann::json listProducts(int64_t cursor, int32_t limit) {
    return nlohmann::json::parse(
        listProductsText(db_.pool, db_.shop.kShop, db_.customerGroups, cursor, limit));
  }

  void SetUp() override {
    erp_ = erp::createTestErp();
    for (const auto& [key, value] : erp_.env()) env_.set(key, value);
    for (const char* name : {"ROOT_CATEGORY_ID", "LANGUAGE_ID", "TAX_ZONE_NAME", "MSSQL_POOL_SIZE"})
      env_.set(name, std::nullopt);
    ASSERT_EQ(db_.pool.connect(), 0);
  }

  void TearDown() override { db_.pool.shutdown(); }

  void setShop(int32_t shop, int32_t subshop) { db_.shop = ActiveShop{shop, subshop}; }

  void sql(const std::string& text) const { erp_.exec(text); }
  // The newest row version handed out so far.
  int64_t lastRowVersion() const {
    return std::stoll(erp_.scalar("SELECT n FROM main.standin_rowversion").value_or("0"));
  }

  // The executed statements whose text contains the fragment.
  std::vector<erp::JournalEntry> executed(const std::string& fragment) const {
    std::vector<erp::JournalEntry> out;
    for (erp::JournalEntry& entry : erp_.journal())
      if (entry.sql.find(fragment) != std::string::npos) out.push_back(std::move(entry));
    return out;
  }

  erp::TestErp erp_;
  EnvGuard env_;
  ErpState db_;  // what the server would hold of the ERP
};

}  // namespace sync_test

}  // namespace pos
