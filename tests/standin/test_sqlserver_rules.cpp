// Where SQL Server refuses or reads a statement differently from plain SQLite, the stand-in answers as
// SQL Server does.
#include <gtest/gtest.h>


#include "erp_fixture.h"
#include "odbc_client.h"

using erp_test::Connection;
using erp_test::Outcome;
using erp_test::p32;
using erp_test::run;

namespace {

struct SqlServerRules : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override { erp.applyEnv(); }
};

const std::string kMerge =
    "MERGE INTO Pos.tAuftragMapping WITH (HOLDLOCK) AS Target USING (SELECT ? AS kAuftrag, ? AS "
    "kPosAuftrag, ? AS kShopSubShop) AS Source ON Target.kPosAuftrag = Source.kPosAuftrag AND "
    "Target.kShopSubShop = Source.kShopSubShop WHEN MATCHED THEN UPDATE SET Target.kAuftrag = "
    "Source.kAuftrag WHEN NOT MATCHED BY TARGET THEN INSERT (kAuftrag, kPosAuftrag, kShopSubShop) "
    "VALUES (Source.kAuftrag, Source.kPosAuftrag, Source.kShopSubShop)";

TEST_F(SqlServerRules, MergeWithoutItsTerminatorIsRefusedAtPrepare) {
  Connection c(erp.connectionString());
  ASSERT_TRUE(c.connected());
  for (const std::string& sql : std::vector<std::string>{kMerge, "DECLARE @x INT;" + kMerge, kMerge + " ",
                                                        "merge INTO x USING y ON 1 = 1"}) {
    Outcome o = run(c, sql, {p32(1), p32(2), p32(3)});
    EXPECT_EQ(o.prepare, SQL_ERROR) << sql;
    ASSERT_EQ(o.diags.size(), 1u) << sql;
    EXPECT_EQ(o.diags[0].state, "42000");
    EXPECT_EQ(o.diags[0].native, 10713);
    EXPECT_EQ(o.diags[0].message, "A MERGE statement must be terminated by a semi-colon (;).");
  }
  EXPECT_TRUE(erp.rows("SELECT * FROM Pos.tAuftragMapping").empty());

  // Terminated, it runs; a ";" inside a literal or a MERGE that is not a statement's first word is no
  // concern of the rule (those texts are only unknown).
  ASSERT_TRUE(run(c, kMerge + ";", {p32(7), p32(2), p32(3)}).ok());
  EXPECT_EQ(erp.rows("SELECT kAuftrag, kPosAuftrag, kShopSubShop FROM Pos.tAuftragMapping"),
            (erp::Rows{{"7", "2", "3"}}));
  for (const std::string& sql : {std::string("SELECT 'MERGE'"), std::string("SELECT ';'; MERGE;")})
    EXPECT_NE(run(c, sql).diags.at(0).native, 10713) << sql;
}

}  // namespace
