// Statements of the product and category images.
#include "registry.h"

namespace {

const bool registered = [] {
  erp::registerTranslation(
      "SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle "
      "FROM dbo.tBild WHERE cHash = ?",
      "SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle "
      "FROM dbo.tBild WHERE cHash = ?1");
  return true;
}();

}  // namespace
