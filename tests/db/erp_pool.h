// A fresh stand-in ERP with the server's settings applied, and a pool of our own for it.
//
//   ErpPool db(3);                 // MSSQL_POOL_SIZE=3
//   ASSERT_EQ(db.pool.connect(), 0);
//   db.erp.addTranslation("SELECT ? AS v", "SELECT ?1");
//
// The settings are restored when the ErpPool goes; its pool is shut down before that.
#pragma once

#include <string>

#include "db/pool.h"
#include "erp_fixture.h"
#include "scoped_env.h"

namespace pos {

struct ErpPool {
  erp::TestErp erp;
  ScopedEnv env;
  DbPool pool;

  explicit ErpPool(int size = 1) : erp(erp::createTestErp()) {
    for (const auto& [name, value] : erp.env()) env.set(name, value);
    env.set("MSSQL_POOL_SIZE", std::to_string(size));
  }
  ~ErpPool() { pool.shutdown(); }
};

// Text of the slot's index in the pool, for failure messages.
inline long slotIndex(const DbPool& pool, const DbConnection* conn) {
  return conn ? static_cast<long>(conn - pool.connections.data()) : -1;
}

}  // namespace pos
