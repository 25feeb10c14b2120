// What the server holds of the ERP: the connection pool and what is read through it once.
#pragma once

#include "db/active_shop.h"
#include "db/pool.h"

namespace pos {

struct ErpState {
  DbPool pool;
  ActiveShop shop;
  CustomerGroupIds customerGroups;
};

}  // namespace pos
