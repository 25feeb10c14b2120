// Connecting to the stand-in through the unixODBC driver manager.
#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "odbc_client.h"

using erp_test::Connection;

namespace {

std::string connectionString(const erp::TestErp& erp, const std::string& uid, const std::string& pwd) {
  return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=localhost,1433;DATABASE=" + erp.database + ";UID=" + uid +
         ";PWD=" + pwd + ";Encrypt=yes;TrustServerCertificate=no;";
}

TEST(StandInConnect, LoginIsCheckedAgainstTheStoredLogin) {
  erp::TestErp erp = erp::createTestErp();
  // Has to be set before the first connection, because the driver manager looks in this directory
  // for the configuration that names the driver.
  setenv("ODBCSYSINI", erp.odbcSysIni.c_str(), 1);
  {
    Connection c(connectionString(erp, erp.user, erp.password));
    ASSERT_TRUE(c.connected()) << (c.connectDiags.empty() ? "" : c.connectDiags[0].message);
    erp_test::Outcome o = erp_test::run(c, "SELECT 1");
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o.results.size(), 1u);
    EXPECT_EQ(o.results[0][0][0], "1");
  }
  Connection wrong(connectionString(erp, erp.user, "nope"));
  EXPECT_FALSE(wrong.connected());
  ASSERT_FALSE(wrong.connectDiags.empty());
  // SQLSTATE 28000 stands for a refused login, as opposed to an unreachable server.
  EXPECT_EQ(wrong.connectDiags[0].state, "28000");
  EXPECT_NE(wrong.connectDiags[0].message.find("Login failed for user 'pos'."), std::string::npos)
      << wrong.connectDiags[0].message;
}

}  // namespace
