// Every sync statement binds its parameters in marker order with their SQL types: cursors and the
// root as BIGINT, shops, limits, languages and the subshop as INTEGER, the tax zone as text.

#include <sql.h>

#include <string>
#include <vector>

#include "sync/category_list.h"
#include "sync/composite_list.h"
#include "sync/customer_group_list.h"
#include "sync/deleted_entity_list.h"
#include "sync/init_counts.h"
#include "sync/product_list.h"
#include "sync_fixture.h"

using namespace pos;

namespace {

// Needs no rows of its own: the test looks at the journal of executed statements, not at the
// replies.
class StatementParamsTest : public sync_test::SyncDbTest {};

// One expected parameter: its SQL type and integer value, or text for the zone name.
struct Param {
  int sqlType;
  int64_t value;
  // If set, the parameter is compared as text, and sqlType and value are ignored.
  const char* text = nullptr;
};

TEST_F(StatementParamsTest, MarkersCarryTheirTypesInOrder) {
  const int64_t cursor = 5000000007;  // beyond 32 bits: a cursor bound as INTEGER would be cut
  const std::string c = std::to_string(cursor);
  sync_test::EnvGuard env;
  env.set("ROOT_CATEGORY_ID", "12");
  env.set("LANGUAGE_ID", "4");
  env.set("TAX_ZONE_NAME", "Zone-X");
  setShop(3, 2);

  erp_.clearJournal();
  call(handleInit, "lastChangedProduct=" + c + "&lastChangedCategory=" + c + "&lastChangedCustomerGroup=" + c +
                       "&lastChangedCompositeProduct=" + c + "&lastChangedDeletedEntity=" + c);
  call(handleCategory, "lastChangedCategory=" + c + "&limit=7");
  call(handleProduct, "lastChangedProduct=" + c + "&limit=8");
  call(handleProductComposite, "lastChangedCompositeProduct=" + c + "&limit=9");
  call(handleDeletedEntity, "lastChangedDeletedEntity=" + c + "&limit=10");
  call(handleCustomerGroup, "lastChangedCustomerGroup=" + c);

  const int I = SQL_INTEGER, B = SQL_BIGINT;
  struct Case {
    const char* fragment;  // identifies the statement in the journal
    std::vector<Param> params;
  } cases[] = {
      {"SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a INNER JOIN dbo.tKategorieArtikel",
       {{B, 12}, {I, 3}, {I, 3}, {B, cursor}, {I, 3}, {B, cursor}}},
      {"SELECT COUNT(*) AS cnt FROM dbo.tKategorie k", {{B, 12}, {I, 3}, {I, 3}, {B, cursor}}},
      {"SELECT COUNT(*) AS cnt FROM dbo.tKundenGruppe", {{B, cursor}}},
      {"SELECT COUNT(DISTINCT a.kArtikel) AS cnt FROM dbo.tArtikel a INNER JOIN dbo.tStueckliste",
       {{I, 3}, {I, 3}, {B, cursor}}},
      {"SELECT COUNT(*) AS cnt FROM Pos.vDeletedEntity", {{B, cursor}}},
      {"MAX(kPosAuftrag)", {{I, 2}}},
      {"SELECT TOP (?) WITH TIES k.kKategorie", {{B, 12}, {I, 7}, {I, 4}, {B, 12}, {I, 3}, {I, 3}, {B, cursor}}},
      {"SELECT TOP (?) WITH TIES a.kArtikel",
       {{0, 0, "Zone-X"}, {I, 3}, {I, 8}, {I, 4}, {I, 3}, {I, 3}, {B, cursor}, {B, cursor}}},
      {"SELECT TOP (?) WITH TIES s.kVaterArtikel", {{I, 9}, {I, 3}, {I, 3}, {B, cursor}}},
      {"SELECT TOP (?) vDeletedEntity", {{I, 10}, {B, cursor}}},
      {"SELECT kKundenGruppe AS id", {{B, cursor}}},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.fragment);
    std::vector<erp::JournalEntry> runs = executed(expected.fragment);
    ASSERT_EQ(runs.size(), 1u);
    const erp::JournalEntry& run = runs[0];
    ASSERT_EQ(run.params.size(), expected.params.size());
    ASSERT_EQ(run.bindings.size(), expected.params.size());
    for (size_t i = 0; i < expected.params.size(); i++) {
      SCOPED_TRACE("marker " + std::to_string(i + 1));
      const Param& p = expected.params[i];
      if (p.text) {
        EXPECT_EQ(run.params[i].kind, erp::Value::Text);
        EXPECT_EQ(run.params[i].s, p.text);
        continue;
      }
      EXPECT_EQ(run.bindings[i].sqlType, p.sqlType);
      EXPECT_EQ(run.params[i].kind, erp::Value::Int);
      EXPECT_EQ(run.params[i].i, p.value);
    }
  }
}

}  // namespace
