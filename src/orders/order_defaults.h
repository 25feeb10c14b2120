// Settings of order intake, the ERP defaults of every order row, and the reader of key columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"

namespace pos {

// The integer settings of order intake, read again at the start of every order.
struct OrderSettings {
  int32_t kBenutzer = 1;               // ZARN_KBENUTZER
  int32_t kFirmaHistory = 0;           // ZARN_KFIRMAHISTORY
  int32_t kSprache = 1;                // ZARN_KSPRACHE
  int32_t kPlattform = 7;              // ZARN_KPLATTFORM
  int32_t kVersandArt = 0;             // ZARN_KVERSANDART
  int32_t kKundengruppe = 0;           // ZARN_KKUNDENGRUPPE
  int32_t orderNumberSequence = 3;     // ZARN_ORDER_NUMBER_SEQUENCE
  int32_t customerNumberSequence = 6;  // ZARN_CUSTOMER_NUMBER_SEQUENCE
};

// Reads the eight settings with envInt, in the order of the fields above.
OrderSettings loadOrderSettings();

// The ERP keys that every order row needs, computed at the first order and kept.
struct OrderDefaults {
  int32_t kFirmaHistory = 0;
  int32_t kVersandArt = 0;
  int32_t kKundengruppe = 0;
  int32_t kPlattform = 0;
};

// The defaults held in `cache`; when it is empty they are read from the ERP (autocommit, before
// the order's transaction), combined with the settings and kept there. Throws
// std::runtime_error when the query fails ("order defaults query failed") or a column is not a
// decimal integer; the cache stays empty then, so the next order asks again.
const OrderDefaults* loadOrderDefaults(DbConnection* conn, const OrderSettings& settings,
                                       std::optional<OrderDefaults>& cache);

// A key column read by columnInt32: text as a leading decimal int32 (leading blanks and a sign
// allowed, reading stops at the first other character). Throws std::runtime_error
// "<what> is not a decimal integer" for a NULL column, text without a number or a value
// outside the 32-bit range.
int32_t columnToInt(const DbColumn& column, const char* what);

}  // namespace pos
