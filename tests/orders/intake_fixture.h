// A fresh stand-in ERP per test with a pool of its own connected to it, one leased connection,
// and the settings and payment methods of one order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "db/pool.h"
#include "erp_fixture.h"
#include "orders/order_defaults.h"
#include "orders/payments.h"

namespace pos {

struct IntakeTest : ::testing::Test {
  erp::TestErp erp;
  DbPool pool;
  std::unique_ptr<DbLease> lease;
  OrderSettings settings;
  PaymentMethods methods;

  void SetUp() override {
    erp = erp::createTestErp();
    erp.applyEnv();
    ASSERT_EQ(pool.connect(), 0);
    lease = std::make_unique<DbLease>(pool);
    ASSERT_NE(lease->conn, nullptr);
    ASSERT_EQ(lease->conn->pool, &pool);
  }

  void TearDown() override {
    lease.reset();
    pool.shutdown();
  }

  DbConnection* conn() const { return lease->conn; }
  void begin() { ASSERT_TRUE(pool.beginTransaction(conn())); }
  void commit() { ASSERT_TRUE(pool.commit(conn())); }
  void rollback() { ASSERT_TRUE(pool.rollback(conn())); }

  // Statements received whose text contains the fragment.
  size_t statementsLike(const std::string& fragment) const {
    auto journal = erp.journal();
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const erp::JournalEntry& e) {
      return e.sql.find(fragment) != std::string::npos;
    }));
  }

  std::string cell(const std::string& sqlite) const { return erp.scalar(sqlite).value_or("<NULL>"); }
};

inline std::tm dateTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  std::mktime(&t);  // fills weekday and day of the year
  return t;
}

// The current local time.
inline std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// Runs f and returns the message of the std::runtime_error it throws ("" when none).
template <typename F>
std::string runtimeErrorOf(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace pos
