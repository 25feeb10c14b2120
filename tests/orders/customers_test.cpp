/*
 * countryNameForIso knows DE, AT and CH in upper case; the other inputs tried, "at" and "" among
 * them, come back unchanged.
 */
#include "orders/customers.h"

#include <gtest/gtest.h>

using namespace pos;

namespace {

TEST(CountryNames, KnownCodesOnlyExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"DE", "Deutschland"}, {"AT", "Oesterreich"}, {"CH", "Schweiz"},
      {"FR", "FR"},          {"at", "at"},          {"", ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(countryNameForIso(code), name) << code;
}

}  // namespace
