// The sync lists against the stand-in ERP, in this process: a fresh ERP per test, the pool
// connected to it, the handlers called directly with a Response that has no connection.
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

#include "db/active_shop.h"
#include "db/pool.h"
#include "erp_fixture.h"
#include "http/router.h"

namespace sync_test {

// Console lines written while it lives; stdout and stderr share one file, so order is kept.
// lines() strips the colour codes and the time stamp: "WARN message".
class ConsoleCapture {
 public:
  ConsoleCapture() {
    char name[] = "/tmp/pos-sync-console-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    fflush(stdout);
    fflush(stderr);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~ConsoleCapture() {
    stop();
    unlink(path_.c_str());
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  void stop() {
    if (savedOut_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::vector<std::string> lines() const {
    fflush(stdout);
    fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::string plain;
      for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\x1b') {
          while (i < line.size() && line[i] != 'm') i++;
        } else {
          plain += line[i];
        }
      }
      size_t space = plain.find(' ');
      out.push_back(space == std::string::npos ? plain : plain.substr(space + 1));
    }
    return out;
  }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : lines())
      if (line.rfind(prefix, 0) == 0) n++;
    return n;
  }

  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  std::string path_;
  int savedOut_ = -1, savedErr_ = -1;
};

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

using Handler = void (*)(const Request&, Response&, RouteContext&);

struct Reply {
  int status = 0;
  bool sent = false;
  std::string body;
  nlohmann::json json;  // the parsed body, null when it does not parse
};

inline Reply call(Handler handler, const std::string& query) {
  Request request;
  request.method = "GET";
  request.query = query;
  Response response;
  RouteContext context;
  handler(request, response, context);
  Reply reply{response.status, response.sent, response.body, nullptr};
  reply.json = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.json.is_discarded()) reply.json = nullptr;
  return reply;
}

// A fresh stand-in ERP with the pool connected to it, no active shop and the sync settings unset.
class SyncDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    erp_ = erp::createTestErp();
    for (const auto& [key, value] : erp_.env()) env_.set(key, value);
    for (const char* name : {"ROOT_CATEGORY_ID", "LANGUAGE_ID", "TAX_ZONE_NAME", "MSSQL_POOL_SIZE"})
      env_.set(name, std::nullopt);
    ASSERT_EQ(DbPool::instance().connect(), 0);
    setShop(0, 0);
  }

  void TearDown() override {
    DbPool::instance().shutdown();
    setShop(0, 0);
  }

  static void setShop(int32_t shop, int32_t subshop) {
    ActiveShop::kShop = shop;
    ActiveShop::kShopSubshop = subshop;
  }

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
};

}  // namespace sync_test
