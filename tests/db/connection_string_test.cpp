// The connection string built from the MSSQL_* settings.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "scoped_env.h"

using namespace pos;

namespace {

using Setting = std::pair<std::string, std::optional<std::string>>;

// One environment and the exact string it must give. A setting that is not listed is unset, so the
// expected text then shows its default.
struct Case {
  const char* name;
  std::vector<Setting> settings;  // applied over a cleared MSSQL_* environment
  std::string expected;
};

// Cleared before every case, so that values from the environment running the tests cannot reach
// the result. A further setting that buildConnectionString() reads belongs in this list too.
const char* const kKeys[] = {"MSSQL_SERVER",  "MSSQL_PORT",    "MSSQL_DATABASE",
                             "MSSQL_USER",    "MSSQL_PASSWORD", "MSSQL_ENCRYPT",
                             "MSSQL_TRUST_SERVER_CERTIFICATE", "MSSQL_POOL_SIZE"};

// The connection string of a server without a port (a named instance).
std::string withoutPort(const std::string& server) {
  return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=" + server +
         ";DATABASE=quorvane;UID=;PWD=;Encrypt=yes;TrustServerCertificate=no;";
}

// Joins its arguments exactly as given and braces nothing, so cases with special characters pass
// the braced form themselves. Server and port are one value around the comma: "{a;b" and "99}"
// become SERVER={a;b,99}.
std::string withDefaults(const std::string& server, const std::string& database,
                         const std::string& user, const std::string& password,
                         const std::string& encrypt = "yes", const std::string& trust = "no",
                         const std::string& port = "1433") {
  return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=" + server + "," + port +
         ";DATABASE=" + database + ";UID=" + user + ";PWD=" + password + ";Encrypt=" + encrypt +
         ";TrustServerCertificate=" + trust + ";";
}

TEST(ConnectionString, FollowsTheSettings) {
  // Port, encryption and trust each have a fallback. Port "-7" is kept, "x1" falls back to 1433,
  // and an empty port drops the comma and number. Only the exact text "false" gives
  // Encrypt=Optional and only the exact text "true" gives TrustServerCertificate=yes; other
  // spellings keep the defaults. For braces, the password a}b}} becomes {a}}b}}}}}: each closing
  // brace is doubled and one more ends the value. An opening brace is not doubled and forces
  // braces only as the first character, so {ab becomes {{ab} while a{b stays.
  const std::vector<Case> cases = {
      {"defaults", {{"MSSQL_USER", "sa"}}, withDefaults("localhost", "quorvane", "sa", "")},
      {"all set",
       {{"MSSQL_SERVER", "db.example"}, {"MSSQL_PORT", "14330"}, {"MSSQL_DATABASE", "erp"},
        {"MSSQL_USER", "pos"}, {"MSSQL_PASSWORD", "s3cret!"}},
       withDefaults("db.example", "erp", "pos", "s3cret!", "yes", "no", "14330")},
      {"negative port", {{"MSSQL_PORT", "-7"}}, withDefaults("localhost", "quorvane", "", "", "yes", "no", "-7")},
      {"port not a number", {{"MSSQL_PORT", "x1"}}, withDefaults("localhost", "quorvane", "", "")},
      {"empty server kept", {{"MSSQL_SERVER", ""}}, withDefaults("", "quorvane", "", "")},
      {"encrypt false", {{"MSSQL_ENCRYPT", "false"}}, withDefaults("localhost", "quorvane", "", "", "Optional")},
      {"encrypt False", {{"MSSQL_ENCRYPT", "False"}}, withDefaults("localhost", "quorvane", "", "", "yes")},
      {"encrypt empty", {{"MSSQL_ENCRYPT", ""}}, withDefaults("localhost", "quorvane", "", "", "yes")},
      {"encrypt true", {{"MSSQL_ENCRYPT", "true"}}, withDefaults("localhost", "quorvane", "", "", "yes")},
      {"trust true", {{"MSSQL_TRUST_SERVER_CERTIFICATE", "true"}},
       withDefaults("localhost", "quorvane", "", "", "yes", "yes")},
      {"trust TRUE", {{"MSSQL_TRUST_SERVER_CERTIFICATE", "TRUE"}},
       withDefaults("localhost", "quorvane", "", "", "yes", "no")},
      {"trust false", {{"MSSQL_TRUST_SERVER_CERTIFICATE", "false"}},
       withDefaults("localhost", "quorvane", "", "", "yes", "no")},
      // Values the driver would split or misread are braced, "}" doubled.
      {"password with semicolon", {{"MSSQL_PASSWORD", "a;Encrypt=no"}},
       withDefaults("localhost", "quorvane", "", "{a;Encrypt=no}")},
      {"password with brace", {{"MSSQL_PASSWORD", "a}b}}"}},
       withDefaults("localhost", "quorvane", "", "{a}}b}}}}}")},
      {"password opening brace", {{"MSSQL_PASSWORD", "{ab"}},
       withDefaults("localhost", "quorvane", "", "{{ab}")},
      {"user, database and server", {{"MSSQL_USER", "x;y"}, {"MSSQL_DATABASE", "d}b"}, {"MSSQL_SERVER", "{h"}},
       withDefaults("{{h", "{d}}b}", "{x;y}", "", "yes", "no", "1433}")},
      {"server with its port", {{"MSSQL_SERVER", "a;b"}, {"MSSQL_PORT", "99"}},
       withDefaults("{a;b", "quorvane", "", "", "yes", "no", "99}")},
      // A named instance is found by the driver only when no port is named.
      {"named instance", {{"MSSQL_SERVER", "erp\\SQLEXPRESS"}}, withoutPort("erp\\SQLEXPRESS")},
      {"named instance, port empty", {{"MSSQL_SERVER", "erp\\SQLEXPRESS"}, {"MSSQL_PORT", ""}},
       withoutPort("erp\\SQLEXPRESS")},
      {"port empty", {{"MSSQL_PORT", ""}}, withoutPort("localhost")},
      {"named instance, port set", {{"MSSQL_SERVER", "erp\\SQLEXPRESS"}, {"MSSQL_PORT", "50123"}},
       withDefaults("erp\\SQLEXPRESS", "quorvane", "", "", "yes", "no", "50123")},
      {"named instance braced", {{"MSSQL_SERVER", "{erp\\SQL"}}, withoutPort("{{erp\\SQL}")},
      // Everything else stays as written.
      {"plain specials", {{"MSSQL_PASSWORD", "p=w {x 'q\" "}},
       withDefaults("localhost", "quorvane", "", "p=w {x 'q\" ")},
      {"brace not first", {{"MSSQL_USER", "a{b"}}, withDefaults("localhost", "quorvane", "a{b", "")},
  };
  for (const Case& c : cases) {
    // A new one for each case, so settings of one case do not carry over into the next.
    ScopedEnv env;
    // Clearing has to come before the case's own settings, or it would wipe them out again.
    for (const char* key : kKeys) env.set(key, std::nullopt);
    for (const Setting& s : c.settings) env.set(s.first, s.second);
    EXPECT_EQ(buildConnectionString(), c.expected) << c.name;
  }
}

}  // namespace
