// Connecting to the stand-in through the unixODBC driver manager.
#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "odbc_client.h"

using erp_test::Connection;

namespace {

// gtest builds the fixture anew for each test, so each one gets its own createTestErp() call, and
// its environment is applied before the first connection.
struct StandInConnect : ::testing::Test {
  erp::TestErp erp = erp::createTestErp();
  void SetUp() override { erp.applyEnv(); }
  // Values are inserted as they are; a caller whose value holds a semicolon has to add the braces.
  // `tail` replaces the encryption settings as a whole.
  std::string with(const std::string& database, const std::string& uid, const std::string& pwd,
                   const std::string& tail = "Encrypt=yes;TrustServerCertificate=no;") const {
    return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=localhost,1433;DATABASE=" + database + ";UID=" + uid +
           ";PWD=" + pwd + ";" + tail;
  }
};

TEST_F(StandInConnect, LoginIsCheckedAgainstTheStoredLogin) {
  {
    Connection c(with(erp.database, erp.user, erp.password));
    ASSERT_TRUE(c.connected()) << (c.connectDiags.empty() ? "" : c.connectDiags[0].message);
    erp_test::Outcome o = erp_test::run(c, "SELECT 1");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.results.at(0).at(0).at(0), "1");
  }
  // A wrong password, an unknown user and empty values must give the same single record, which
  // names the user but not which part was wrong.
  struct Case {
    std::string uid, pwd;
  } wrong[] = {{erp.user, "nope"}, {"sa", erp.password}, {erp.user, ""}, {"", ""}};
  for (const Case& k : wrong) {
    Connection c(with(erp.database, k.uid, k.pwd));
    EXPECT_FALSE(c.connected());
    ASSERT_EQ(c.connectDiags.size(), 1u);
    EXPECT_EQ(c.connectDiags[0].state, "28000");
    EXPECT_EQ(c.connectDiags[0].native, 18456);
    EXPECT_NE(c.connectDiags[0].message.find("Login failed for user '" + k.uid + "'."), std::string::npos)
        << c.connectDiags[0].message;
  }
}

TEST_F(StandInConnect, ValuesInBracesMayHoldSeparatorsAndBraces) {
  // In the connection string a closing brace inside braces is doubled, so {p}}w;d{x} stands for
  // p}w;d{x; semicolons and opening braces need no doubling there.
  erp.setLogin("pos;user", "p}w;d{x");
  EXPECT_TRUE(Connection(with(erp.database, "{pos;user}", "{p}}w;d{x}")).connected());
  // Keywords are case-insensitive; the last occurrence of a keyword wins.
  EXPECT_TRUE(Connection("driver={ODBC Driver 18 for SQL Server};server=localhost,1433;database=" + erp.database +
                         ";uid=x;Uid={pos;user};pwd={p}}w;d{x}")
                  .connected());
  // Without braces the first semicolon ends the value, which leaves UID=pos and a stray piece
  // "user".
  EXPECT_FALSE(Connection(with(erp.database, "pos;user", "p}w;d{x")).connected());
  // A brace that is never closed makes the string malformed.
  Connection open(with(erp.database, "{pos;user}", "{p}}w;d{x"));
  // The }} in the password is an escaped brace, not the closing one, so the value runs on to the
  // end of the string.
  EXPECT_FALSE(open.connected());
}

// The login itself is right here, so the failure comes from the database name. The order matters:
// the record about the database is first, the login record second.
TEST_F(StandInConnect, MissingDatabaseFailsWithBothRecords) {
  Connection c(with(erp.dir + "/other.db", erp.user, erp.password));
  EXPECT_FALSE(c.connected());
  ASSERT_EQ(c.connectDiags.size(), 2u);
  EXPECT_EQ(c.connectDiags[0].state, "42000");
  EXPECT_EQ(c.connectDiags[0].native, 4060);
  EXPECT_EQ(c.connectDiags[1].state, "28000");
}

// A bad value for a known keyword refuses the connection, while an unknown keyword is merely
// reported.
TEST_F(StandInConnect, EncryptionSettingsAreValidated) {
  struct Case {
    std::string tail;
    bool ok;
  } cases[] = {
      {"Encrypt=yes;TrustServerCertificate=no;", true},
      {"Encrypt=Optional;TrustServerCertificate=yes;", true},
      {"Encrypt=maybe;", false},
      {"TrustServerCertificate=sometimes;", false},
  };
  for (const Case& k : cases) {
    Connection c(with(erp.database, erp.user, erp.password, k.tail));
    EXPECT_EQ(c.connected(), k.ok) << k.tail;
  }
  Connection unknown(with(erp.database, erp.user, erp.password, "Colour=blue;"));
  // This still counts as connected, so the return code and the record are checked instead of
  // connected().
  EXPECT_EQ(unknown.connectResult, SQL_SUCCESS_WITH_INFO);
  ASSERT_FALSE(unknown.connectDiags.empty());
  EXPECT_EQ(unknown.connectDiags[0].state, "01S00");
}

}  // namespace
