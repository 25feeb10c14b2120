// Answers of the stand-in ERP to the master-data sync: the counts of /v1/init, the category,
// product, composite-product, deleted-entity and customer-group lists, and the tax-zone check of
// start-up. Row versions are plain integers here, so CONVERT(BIGINT, ...) becomes the column
// itself; TOP (?) becomes LIMIT (the driver has already refused a negative TOP value, as SQL Server
// does), TOP (?) WITH TIES a rank within the first n, and MIN_ACTIVE_ROWVERSION() the stand-in's
// emulation of it (store.h).

#include <sql.h>

#include <cstdio>
#include <string>

#include "composite_text.h"
#include "registry.h"
#include "store.h"

namespace erp {
namespace {

// --- T-SQL texts, exactly as the server sends them -------------------------------------------

const std::string kTreeCte =
    "WITH CategoryTree AS (  SELECT kKategorie FROM dbo.tKategorie WHERE kKategorie = ?  UNION ALL"
    "  SELECT t.kKategorie FROM dbo.tKategorie t  INNER JOIN CategoryTree ct ON t.kOberKategorie ="
    " ct.kKategorie)";

const std::string kTreeProductCount =
    kTreeCte +
    " SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a"
    " INNER JOIN dbo.tKategorieArtikel ka ON ka.kArtikel = a.kArtikel"
    " WHERE a.cAktiv = 'Y' AND ka.kKategorie IN (SELECT kKategorie FROM CategoryTree)"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks WHERE ks.kKategorie = ka.kKategorie"
    " AND ks.kShop = ?))"
    " AND (CONVERT(BIGINT, a.bRowversion) > ? OR EXISTS (SELECT 1 FROM dbo.tArtikelbildPlattform"
    " abp WHERE abp.kArtikel = a.kArtikel AND abp.kShop = ? AND CONVERT(BIGINT, abp.bRowversion) > ?"
    " AND CONVERT(BIGINT, abp.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())))"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const std::string kTreeCategoryCount =
    kTreeCte +
    " SELECT COUNT(*) AS cnt FROM dbo.tKategorie k WHERE k.kKategorie IN (SELECT kKategorie FROM"
    " CategoryTree)"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks WHERE ks.kKategorie = k.kKategorie"
    " AND ks.kShop = ?))"
    " AND CONVERT(BIGINT, k.bRowversion) > ?"
    " AND CONVERT(BIGINT, k.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kCustomerGroupCount =
    "SELECT COUNT(*) AS cnt FROM dbo.tKundenGruppe WHERE CONVERT(BIGINT, bRowversion) > ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kCompositeCount =
    "SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a INNER JOIN dbo.tStueckliste s"
    " ON s.kStueckliste = a.kStueckliste WHERE a.kStueckliste <> 0"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
    " AND CONVERT(BIGINT, a.bRowversion) > ?"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kDeletedEntityCount =
    "SELECT COUNT(*) AS cnt FROM Pos.vDeletedEntity WHERE CONVERT(BIGINT, vDeletedEntity.bLastChanged)"
    " > ? AND CONVERT(BIGINT, vDeletedEntity.bLastChanged) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())";

const char* const kTaxZoneCount = "SELECT COUNT(*) AS cnt FROM dbo.tSteuerzone WHERE cName = ?";

// MAX over no rows is NULL, so ISNULL makes the answer 0 for a shop that has no mapped order yet.
// The query still returns exactly one row in that case.
const char* const kMaxOrder =
    "SELECT ISNULL(MAX(kPosAuftrag), 0) AS cnt FROM Pos.tAuftragMapping WHERE kShopSubShop = ?";

const std::string kCategoryList =
    kTreeCte +
    " SELECT TOP (?) WITH TIES k.kKategorie AS id, k.kOberKategorie AS pid, k.nSort AS sort,"
    " ks.cName AS name, b.cHash AS imgHash, CONVERT(BIGINT, k.bRowversion) AS lastChanged"
    " FROM dbo.tKategorie k"
    " INNER JOIN dbo.tKategorieSprache ks ON ks.kKategorie = k.kKategorie AND ks.kSprache = ?"
    " LEFT JOIN dbo.tKategoriebildPlattform kbp ON kbp.kKategorie = k.kKategorie"
    " LEFT JOIN dbo.tBild b ON b.kBild = kbp.kBild"
    " WHERE k.kKategorie IN (SELECT kKategorie FROM CategoryTree WHERE kKategorie <> ?)"
    " AND k.cAktiv = 'Y'"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks2 WHERE ks2.kKategorie = k.kKategorie"
    " AND ks2.kShop = ?))"
    " AND CONVERT(BIGINT, k.bRowversion) > ?"
    " AND CONVERT(BIGINT, k.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

const char* const kProductList =
    "WITH TaxRates AS (SELECT kSteuerklasse, fSteuersatz FROM dbo.tSteuersatz  WHERE kSteuerzone IN"
    " (SELECT kSteuerzone FROM dbo.tSteuerzone WHERE cName = ?)),"
    " ImageRV AS (SELECT kArtikel, MAX(CONVERT(BIGINT, bRowversion)) AS maxImageRV  FROM"
    " dbo.tArtikelbildPlattform WHERE kShop = ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION()) GROUP BY kArtikel)"
    " SELECT TOP (?) WITH TIES a.kArtikel AS id, a.cArtNr AS sku, ab.cName AS name, a.fVKNetto AS netPrice,"
    " tr.fSteuersatz AS taxRate, a.dErstelldatum AS createdAt,"
    " CASE WHEN ir.maxImageRV IS NOT NULL AND ir.maxImageRV > CONVERT(BIGINT, a.bRowversion)"
    " THEN ir.maxImageRV ELSE CONVERT(BIGINT, a.bRowversion) END AS lastChanged,"
    " (SELECT TOP 1 img.cHash FROM dbo.tArtikelbildPlattform abp INNER JOIN dbo.tBild img"
    " ON img.kBild = abp.kBild WHERE abp.kArtikel = a.kArtikel ORDER BY abp.nNr) AS imgHash,"
    " (SELECT STRING_AGG(CAST(ka.kKategorie AS varchar(20)), ',') FROM dbo.tkategorieartikel ka"
    " WHERE ka.kArtikel = a.kArtikel) AS categoryIds,"
    " a.nIstVater AS isParent, a.kVaterArtikel AS parentArticleId,"
    " CASE WHEN a.kStueckliste <> 0 THEN '1' ELSE '0' END AS isCompositeProduct,"
    " (SELECT TOP 1 pv.cVariantName FROM Pos.vProductVariant pv WHERE pv.kProduct = a.kArtikel)"
    " AS variantName"
    " FROM dbo.tArtikel a"
    " INNER JOIN dbo.tArtikelBeschreibung ab ON ab.kArtikel = a.kArtikel AND ab.kSprache = ?"
    " LEFT JOIN TaxRates tr ON tr.kSteuerklasse = a.kSteuerklasse"
    " LEFT JOIN ImageRV ir ON ir.kArtikel = a.kArtikel"
    " WHERE a.cAktiv = 'Y'"
    " AND (? = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ? WHERE ka.kArtikel = a.kArtikel))"
    " AND (CONVERT(BIGINT, a.bRowversion) > ? OR (ir.maxImageRV IS NOT NULL AND ir.maxImageRV > ?))"
    " AND CONVERT(BIGINT, a.bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

const char* const kDeletedEntityList =
    "SELECT TOP (?) vDeletedEntity.kEntityId, vDeletedEntity.nEntityType,"
    " CONVERT(BIGINT, vDeletedEntity.bLastChanged) AS lastChanged FROM Pos.vDeletedEntity"
    " WHERE CONVERT(BIGINT, vDeletedEntity.bLastChanged) > ?"
    " AND CONVERT(BIGINT, vDeletedEntity.bLastChanged) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

const char* const kCustomerGroupList =
    "SELECT kKundenGruppe AS id, cName AS name, nStandard AS standard, fRabatt AS discountPercent,"
    " CONVERT(BIGINT, bRowversion) AS lastChanged FROM dbo.tKundenGruppe"
    " WHERE CONVERT(BIGINT, bRowversion) > ?"
    " AND CONVERT(BIGINT, bRowversion) < CONVERT(BIGINT, MIN_ACTIVE_ROWVERSION())"
    " ORDER BY lastChanged ASC";

// --- SQLite answers ---------------------------------------------------------------------------

// SQL Server stops a recursive expression after 100 levels of recursion with error 530. The tree
// is therefore followed one level further than allowed, and reaching that level fails the
// statement; a cycle in the parent links ends there too instead of running forever.
const int kMaxRecursion = 100;

// Builds the recursive part shared by the tree statements, with rootMarker as the parameter that
// names the root. The root has depth 0 and rows up to depth 100 are still expanded, so depth 101
// can appear but is never expanded itself. UNION ALL does not remove repeated categories, which is
// why a cycle keeps climbing until that bound stops it.
std::string treeCte(const char* rootMarker) {
  return std::string("WITH RECURSIVE CategoryTree(kKategorie, depth) AS (SELECT kKategorie, 0 FROM"
                     " dbo.tKategorie WHERE kKategorie = ") +
         rootMarker +
         " UNION ALL SELECT t.kKategorie, ct.depth + 1 FROM dbo.tKategorie t INNER JOIN CategoryTree ct"
         " ON t.kOberKategorie = ct.kKategorie WHERE ct.depth <= " +
         std::to_string(kMaxRecursion) + ")";
}

// Looks for a row at depth 101. A chain of 100 descendants below the root passes, and one more
// fails. Without this separate query the translated statement would quietly answer from a tree cut
// off at the bound.
void checkTreeDepth(Exec& e, size_t rootParam) {
  // Only the root value is passed on, so it is ?1 here wherever it stands in the caller's own
  // parameter list. The at() call throws if the statement came with too few parameters.
  Value deep = e.scalar(treeCte("?1") + " SELECT EXISTS (SELECT 1 FROM CategoryTree WHERE depth > " +
                            std::to_string(kMaxRecursion) + ")",
                        {e.params.at(rootParam)});
  if (deep.kind == Value::Int && deep.i != 0)
    e.fail("42000",
           "The statement terminated. The maximum recursion 100 has been exhausted before statement "
           "completion.",
           530);
}

// A handler that refuses a runaway tree first and then answers with the SQLite text.
Handler treeStatement(size_t rootParam, std::string sqlite) {
  // The text is moved into the closure because the handler runs long after this function has
  // returned.
  return [rootParam, sqlite = std::move(sqlite)](Exec& e) {
    checkTreeDepth(e, rootParam);
    runTranslation(e, sqlite);
  };
}

// "< MIN_ACTIVE_ROWVERSION()": below the lowest row version of an open transaction.
const std::string kBelowActive = std::string(" < ") + kMinActiveRowversionSql;

// A deliberately open fragment: the caller appends its own shop marker, then the condition that
// ties ka.kArtikel to the outer row, and closes the EXISTS parenthesis. The marker differs between
// statements because the shop stands at a different parameter position in each.
const std::string kShopFilterByArticle =
    " EXISTS (SELECT 1 FROM dbo.tKategorieArtikel ka INNER JOIN dbo.tKategorieShop ks"
    " ON ks.kKategorie = ka.kKategorie AND ks.kShop = ";

// CONVERT(VARCHAR(n), float, 2): sixteen significant digits in scientific notation with a signed
// exponent of at least three digits, as in 1.000000000000000e+000.
std::string floatStyle2(double v) {
  char buffer[64];
  // One digit before the point and fifteen after it make the sixteen significant digits.
  std::snprintf(buffer, sizeof buffer, "%.15e", v);
  std::string text = buffer;
  size_t e = text.find('e');
  // Infinity and NaN are printed without an exponent and are returned as they are. The length test
  // keeps the substr below within the text.
  if (e == std::string::npos || e + 2 > text.size()) return text;
  // Skips the letter and the sign, so the zeros go between the sign and the digits. For 2.5 the C
  // library prints 2.500000000000000e+00; the digits 00 become 000 and the result is
  // 2.500000000000000e+000.
  std::string digits = text.substr(e + 2);
  while (digits.size() < 3) digits.insert(0, "0");
  return text.substr(0, e + 2) + digits;
}

// TOP (n) [WITH TIES] ... ORDER BY lastChanged, with the quantity converted to VARCHAR(length); the
// form WITH TIES also reads only below MIN_ACTIVE_ROWVERSION() (composite_text.h).
Handler compositeList(size_t quantityLength, bool withTies) {
  const std::string rows =
      "SELECT s.kVaterArtikel AS productId, s.kArtikel AS productIdComponent, s.fAnzahl AS quantity,"
      " a.bRowversion AS lastChanged" +
      std::string(withTies ? ", RANK() OVER (ORDER BY a.bRowversion) AS position" : "") +
      " FROM dbo.tStueckliste s INNER JOIN dbo.tArtikel a"
      " ON a.kArtikel = s.kVaterArtikel WHERE a.kStueckliste <> 0 AND (?2 = 0 OR" +
      kShopFilterByArticle + "?3 WHERE ka.kArtikel = a.kArtikel)) AND a.bRowversion > ?4" +
      (withTies ? " AND a.bRowversion" + kBelowActive : std::string());
  // WITH TIES keeps every row whose ORDER BY key ranks within the first n.
  const std::string sqlite =
      withTies ? "SELECT productId, productIdComponent, quantity, lastChanged FROM (" + rows +
                     ") WHERE position <= ?1 ORDER BY lastChanged ASC"
               : rows + " ORDER BY lastChanged ASC LIMIT ?1";
  return [quantityLength, sqlite](Exec& e) {
    ResultSet result = e.query(sqlite, e.params);
    result.types.at(2) = SQL_VARCHAR;
    for (std::vector<Value>& row : result.rows) {
      Value& quantity = row.at(2);
      if (quantity.isNull()) continue;
      double v = quantity.kind == Value::Int ? static_cast<double>(quantity.i) : quantity.r;
      quantity = Value::text(floatStyle2(v));
      if (quantity.s.size() > quantityLength)
        e.fail("22003", "Arithmetic overflow error converting float to data type varchar.", 8115);
    }
    e.addResult(std::move(result));
  };
}

struct Registration {
  Registration() {
    registerStatement(
        kTreeProductCount,
        treeStatement(0, treeCte("?1") +
                             " SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a"
                             " INNER JOIN dbo.tKategorieArtikel ka ON ka.kArtikel = a.kArtikel"
                             " WHERE a.cAktiv = 'Y' AND ka.kKategorie IN (SELECT kKategorie FROM CategoryTree)"
                             " AND (?2 = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks"
                             " WHERE ks.kKategorie = ka.kKategorie AND ks.kShop = ?3))"
                             " AND (a.bRowversion > ?4 OR EXISTS (SELECT 1 FROM dbo.tArtikelbildPlattform abp"
                             " WHERE abp.kArtikel = a.kArtikel AND abp.kShop = ?5 AND abp.bRowversion > ?6"
                             " AND abp.bRowversion" + kBelowActive + ")) AND a.bRowversion" + kBelowActive));
    registerStatement(
        kTreeCategoryCount,
        treeStatement(0, treeCte("?1") +
                             " SELECT COUNT(*) AS cnt FROM dbo.tKategorie k WHERE k.kKategorie IN"
                             " (SELECT kKategorie FROM CategoryTree)"
                             " AND (?2 = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks"
                             " WHERE ks.kKategorie = k.kKategorie AND ks.kShop = ?3))"
                             " AND k.bRowversion > ?4 AND k.bRowversion" + kBelowActive));
    registerTranslation(kCustomerGroupCount,
                        "SELECT COUNT(*) AS cnt FROM dbo.tKundenGruppe WHERE bRowversion > ?1"
                        " AND bRowversion" + kBelowActive);
    registerTranslation(kCompositeCount,
                        "SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a"
                        " INNER JOIN dbo.tStueckliste s ON s.kStueckliste = a.kStueckliste"
                        " WHERE a.kStueckliste <> 0 AND (?1 = 0 OR" +
                            kShopFilterByArticle + "?2 WHERE ka.kArtikel = a.kArtikel))"
                            " AND a.bRowversion > ?3 AND a.bRowversion" + kBelowActive);
    registerTranslation(kDeletedEntityCount,
                        "SELECT COUNT(*) AS cnt FROM Pos.vDeletedEntity WHERE bLastChanged > ?1"
                        " AND bLastChanged" + kBelowActive);
    registerTranslation(kTaxZoneCount, "SELECT COUNT(*) AS cnt FROM dbo.tSteuerzone WHERE cName = ?1");
    registerTranslation(kMaxOrder,
                        "SELECT IFNULL(MAX(kPosAuftrag), 0) AS cnt FROM Pos.tAuftragMapping"
                        " WHERE kShopSubShop = ?1");

    registerStatement(
        kCategoryList,
        treeStatement(0, treeCte("?1") +
                             " SELECT id, pid, sort, name, imgHash, lastChanged FROM ("
                             "SELECT k.kKategorie AS id, k.kOberKategorie AS pid, k.nSort AS sort,"
                             " ks.cName AS name, b.cHash AS imgHash, k.bRowversion AS lastChanged,"
                             " RANK() OVER (ORDER BY k.bRowversion) AS position"
                             " FROM dbo.tKategorie k"
                             " INNER JOIN dbo.tKategorieSprache ks ON ks.kKategorie = k.kKategorie"
                             " AND ks.kSprache = ?3"
                             " LEFT JOIN dbo.tKategoriebildPlattform kbp ON kbp.kKategorie = k.kKategorie"
                             " LEFT JOIN dbo.tBild b ON b.kBild = kbp.kBild"
                             " WHERE k.kKategorie IN (SELECT kKategorie FROM CategoryTree WHERE kKategorie <> ?4)"
                             " AND k.cAktiv = 'Y'"
                             " AND (?5 = 0 OR EXISTS (SELECT 1 FROM dbo.tKategorieShop ks2"
                             " WHERE ks2.kKategorie = k.kKategorie AND ks2.kShop = ?6))"
                             " AND k.bRowversion > ?7 AND k.bRowversion" + kBelowActive +
                             ") WHERE position <= ?2 ORDER BY lastChanged ASC"));

    // The page is ranked on the articles' own columns first; the looked-up columns are read for
    // the rows of the page only.
    registerTranslation(
        kProductList,
        "WITH TaxRates AS (SELECT kSteuerklasse, fSteuersatz FROM dbo.tSteuersatz WHERE kSteuerzone IN"
        " (SELECT kSteuerzone FROM dbo.tSteuerzone WHERE cName = ?1)),"
        " ImageRV AS (SELECT kArtikel, MAX(bRowversion) AS maxImageRV FROM dbo.tArtikelbildPlattform"
        " WHERE kShop = ?2 AND bRowversion" + kBelowActive + " GROUP BY kArtikel),"
        " Changed AS (SELECT a.kArtikel AS id, a.cArtNr AS sku, ab.cName AS name, a.fVKNetto AS netPrice,"
        " tr.fSteuersatz AS taxRate, a.dErstelldatum AS createdAt,"
        " CASE WHEN ir.maxImageRV IS NOT NULL AND ir.maxImageRV > a.bRowversion THEN ir.maxImageRV"
        " ELSE a.bRowversion END AS lastChanged,"
        " a.nIstVater AS isParent, a.kVaterArtikel AS parentArticleId, a.kStueckliste AS kStueckliste"
        " FROM dbo.tArtikel a"
        " INNER JOIN dbo.tArtikelBeschreibung ab ON ab.kArtikel = a.kArtikel AND ab.kSprache = ?4"
        " LEFT JOIN TaxRates tr ON tr.kSteuerklasse = a.kSteuerklasse"
        " LEFT JOIN ImageRV ir ON ir.kArtikel = a.kArtikel"
        " WHERE a.cAktiv = 'Y' AND (?5 = 0 OR" +
            kShopFilterByArticle +
            "?6 WHERE ka.kArtikel = a.kArtikel))"
            " AND (a.bRowversion > ?7 OR (ir.maxImageRV IS NOT NULL AND ir.maxImageRV > ?8))"
            " AND a.bRowversion" + kBelowActive + "),"
        " Page AS (SELECT *, RANK() OVER (ORDER BY lastChanged) AS position FROM Changed)"
        " SELECT id, sku, name, netPrice, taxRate, createdAt, lastChanged,"
        " (SELECT img.cHash FROM dbo.tArtikelbildPlattform abp INNER JOIN dbo.tBild img"
        " ON img.kBild = abp.kBild WHERE abp.kArtikel = p.id ORDER BY abp.nNr LIMIT 1) AS imgHash,"
        " (SELECT group_concat(CAST(ka.kKategorie AS TEXT), ',') FROM dbo.tKategorieArtikel ka"
        " WHERE ka.kArtikel = p.id) AS categoryIds,"
        " isParent, parentArticleId,"
        " CASE WHEN kStueckliste <> 0 THEN '1' ELSE '0' END AS isCompositeProduct,"
        " (SELECT pv.cVariantName FROM Pos.vProductVariant pv WHERE pv.kProduct = p.id LIMIT 1)"
        " AS variantName"
        " FROM Page p WHERE position <= ?3 ORDER BY lastChanged ASC");

    registerStatement(compositeListText(30, true), compositeList(30, true));
    registerStatement(compositeListText(20, false), compositeList(20, false));
    registerTranslation(kDeletedEntityList,
                        "SELECT kEntityId, nEntityType, bLastChanged AS lastChanged FROM Pos.vDeletedEntity"
                        " WHERE bLastChanged > ?2 AND bLastChanged" + kBelowActive +
                            " ORDER BY lastChanged ASC LIMIT ?1");
    registerTranslation(kCustomerGroupList,
                        "SELECT kKundenGruppe AS id, cName AS name, nStandard AS standard,"
                        " fRabatt AS discountPercent, bRowversion AS lastChanged FROM dbo.tKundenGruppe"
                        " WHERE bRowversion > ?1 AND bRowversion" + kBelowActive + " ORDER BY lastChanged ASC");
  }
};

// Exists only for its constructor, which runs during static initialisation. Objects of one source
// file are initialised in the order of their definition, so this must stay below the string
// constants that the constructor reads.
const Registration registration;

}  // namespace
}  // namespace erp
