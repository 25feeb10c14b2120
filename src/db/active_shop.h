// The ERP's active shop and the customer-group ids, read once.
#pragma once

#include <cstdint>
#include <vector>

struct ActiveShop {
  static int32_t kShopSubshop;
  static int32_t kShop;
};

bool loadActiveShop();
std::vector<int64_t> loadCustomerGroupIds();
