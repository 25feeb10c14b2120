// The database lines of the real server's start-up, with and without an ERP.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "support/console_capture.h"
#include "erp_fixture.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

const char* const kPairingCode = "482913";
const char* const kToken = "tok-startup-db";

// Position of the first line equal to text, or -1.
long lineIndex(const std::vector<std::string>& lines, const std::string& text) {
  auto it = std::find(lines.begin(), lines.end(), text);
  // The tests compare neighbouring positions. Where the anchor line is missing its index is -1, so
  // a line expected just before it would need index -2, which is never returned, and the check
  // fails.
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// The settings of the ERP without MSSQL_SERVER and MSSQL_PORT, so the pool's defaults apply.
support::EnvList erpEnv(const erp::TestErp& erp) {
  support::EnvList env = {{"PAIRING_CODE", kPairingCode}, {"AUTH_TOKEN", kToken}};
  // The expected log lines name localhost as the server, so with these two left out that name has
  // to come from the default.
  for (const auto& [name, value] : erp.env())
    if (name != "MSSQL_SERVER" && name != "MSSQL_PORT") env.emplace_back(name, value);
  return env;
}

TEST(StartupDatabase, WithoutDatabaseTheHandshakeStillWorks) {
  support::ServerProcess server;
  ASSERT_TRUE(server.start({{"PAIRING_CODE", kPairingCode}, {"AUTH_TOKEN", kToken}})) << server.output();
  std::vector<std::string> err = plainConsoleLines(server.stderrText());
  long skipped = lineIndex(err, "WARN MSSQL connection skipped");
  // The three warnings must be adjacent and in this order: the reason, the skip, then what still
  // works.
  EXPECT_EQ(lineIndex(err, "WARN MSSQL_USER not set, skipping DB connection"), skipped - 1) << server.output();
  EXPECT_EQ(lineIndex(err, "WARN POS handshake will still work; sync from database is not available yet."),
            skipped + 1)
      << server.output();
  EXPECT_EQ(server.countInOutput("MSSQL connected"), 0);
  EXPECT_EQ(server.countInOutput("Active shop"), 0);

  support::TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;
  // The pairing code is exchanged for the configured token, so finding the token in the body shows
  // that the handshake ran to its end without a database.
  support::HttpReply reply = client.get(std::string("/v1/client?authCode=") + kPairingCode);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(kToken), std::string::npos) << reply.body;
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.countInOutput("shutdown complete."), 1);
}

TEST(StartupDatabase, ConnectedPoolLoadsTheShopAndTheCustomerGroups) {
  erp::TestErp erp = erp::createTestErp();
  // The row with the lower key is locked (nGesperrt = 1). Expecting shop 5 with subshop 2 below
  // shows that the lock is honoured and not simply the first row taken.
  erp.exec("INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, nGesperrt) VALUES (1, 3, 1), (2, 5, 0)");
  erp.exec("INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName) VALUES (1, 'a'), (4, 'b')");
  erp.exec("INSERT INTO dbo.tSteuerzone (kSteuerzone, cName) VALUES (1, 'Zone-EU')");  // no WARN of its own
  support::ServerProcess server;
  ASSERT_TRUE(server.start(erpEnv(erp))) << server.output();

  std::vector<std::string> out = plainConsoleLines(server.stdoutText());
  long pool = lineIndex(out, "OK ODBC pool: 1 connections to localhost/" + erp.database);
  long connected = lineIndex(out, "OK MSSQL connected: localhost/" + erp.database);
  long shop = lineIndex(out, "INFO Active shop: kShop=5 kShopSubshop=2");
  long shopId = lineIndex(out, "INFO Active shop ID: 5");
  // Only the first position needs a check against -1; the others are tied to it one by one.
  // Without it, a missing pool line would let the next check pass for a connected line at index 0.
  EXPECT_GE(pool, 0) << server.output();
  EXPECT_EQ(connected, pool + 1) << server.output();
  EXPECT_EQ(shop, connected + 1) << server.output();
  EXPECT_EQ(shopId, shop + 1) << server.output();
  EXPECT_EQ(server.countInOutput("WARN"), 0) << server.output();
  // The database password must not appear in anything the server prints.
  EXPECT_EQ(server.countInOutput(erp.password), 0);

  int groupLoads = 0;
  // Matched on the full statement text, so another query on the same table does not count as the
  // start-up load.
  for (const erp::JournalEntry& e : erp.journal())
    if (e.sql == "SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY kKundenGruppe") groupLoads++;
  EXPECT_EQ(groupLoads, 1);

  // The journal is read again only after the stop, because the pool's single connection is closed
  // during shutdown.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  int disconnects = 0;
  for (const erp::JournalEntry& e : erp.journal(true))
    if (e.kind == "disconnect") disconnects++;
  EXPECT_EQ(disconnects, 1);
}

TEST(StartupDatabase, MissingActiveShopIsAWarningOnly) {
  erp::TestErp erp = erp::createTestErp();
  // The only shop row is locked, so there is no active shop to find although the table is not
  // empty.
  erp.exec("INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, nGesperrt) VALUES (1, 3, 1)");
  support::ServerProcess server;
  ASSERT_TRUE(server.start(erpEnv(erp))) << server.output();
  std::vector<std::string> err = plainConsoleLines(server.stderrText());
  long failed = lineIndex(err, "WARN failed to load active shop from dbo.tShopSubshop");
  EXPECT_GE(failed, 0) << server.output();
  EXPECT_EQ(lineIndex(err, "WARN Active shop not loaded \xE2\x80\x94 sync filters and order mapping may be wrong"),
            failed + 1)
      << server.output();
  // The missing shop does not undo the connection: the server reports it as connected and still
  // stops with exit code 0.
  EXPECT_EQ(server.countInOutput("MSSQL connected: localhost/" + erp.database), 1);
  EXPECT_EQ(server.countInOutput("Active shop ID"), 0);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
