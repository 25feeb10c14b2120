// What the server holds of the ERP: the connection pool and what is read through it once.
#pragma once

#include "db/active_shop.h"
#include "db/pool.h"

struct ErpState {
  // The pool behind DbPool::instance() while orders/ still calls it; then the record's own pool.
  DbPool& pool = DbPool::instance();
  ActiveShop shop;
  CustomerGroupIds customerGroups;
};
