// The composite-list statement texts the stand-in answers, also run by its own tests.
#pragma once

#include <string>

namespace erp {

// The composite list with the quantity's declared length and with or without WITH TIES. The server
// sends the form with VARCHAR(30) and WITH TIES, which also reads only row versions below
// MIN_ACTIVE_ROWVERSION(); the form with VARCHAR(20), a plain TOP and no upper bound is the text of
// earlier releases, answered as SQL Server answers it (an arithmetic overflow for any row).
inline std::string compositeListText(int quantityLength, bool withTies) {
  return std::string("SELECT TOP (?)") + (withTies ? " WITH TIES" : "") +
         " s.kVaterArtikel AS productId, s.kArtikel AS productIdComponent,"
         " CONVERT(VARCHAR(" +
         std::to_string(quantityLength) +
         "), s.fAnzahl, 2) AS quantity, CONVERT(BIGINT, a.bRowversion) AS lastChanged"
         " FROM dbo.tStueckliste s INNER JOIN dbo.tArtikel a ON a.kArtikel = s.kVaterArtikel"
         " WHERE a.kStueckliste <> 0"
         " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
         " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
         " AND CONVERT(BIGINT, a.bRowversion) > ?" +
         (withTies ? " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())" : "") +
         " ORDER BY lastChanged ASC";
}

}  // namespace erp
