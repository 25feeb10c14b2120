/*
 * Checks how loadEnvFile turns the lines of a file into environment variables and how envString
 * and envInt read variables with a default. Each loading test but the one for a missing file
 * writes a TempFile, loads it and looks at the result through env. The process environment is
 * state that all the tests share and that outlives each of them. They therefore set or unset the
 * names they depend on before the call under test.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace pos;

namespace {

namespace fs = std::filesystem;

// Owns a file under /tmp for the length of a test. mkstemp creates it under a unique name; the
// descriptor is closed because a stream writes the content. That stream is a temporary, so the
// text is flushed and closed before loadEnvFile opens the path.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/pos-env-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { fs::remove(path); }
};

// Keeps an unset variable (nullopt) apart from one set to the empty string, a difference that
// several cases turn on.
std::optional<std::string> env(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct EnvCase {
  const char* line;
  const char* key;
  std::optional<std::string> value;  // nullopt: the line sets nothing under key
};

TEST(LoadEnvFile, LineRules) {
  // The key is the exact name looked up, blanks included: a blank before the equals sign belongs
  // to the name. Quotes go only as one matching pair, so ""x"" leaves "x" with its inner quotes,
  // while a lone or mixed quote stays.
  const EnvCase cases[] = {
      {"PE_PLAIN=abc", "PE_PLAIN", "abc"},
      {"PE_CRLF=abc\r", "PE_CRLF", "abc"},
      {"PE_EMPTY_CRLF=\r", "PE_EMPTY_CRLF", ""},
      {"PE_EMPTY=", "PE_EMPTY", ""},
      {"  \tPE_INDENTED=1", "PE_INDENTED", "1"},
      {"PE_BLANK_BEFORE =2", "PE_BLANK_BEFORE ", "2"},
      {"PE_BLANK_AFTER= 3", "PE_BLANK_AFTER", " 3"},
      {"PE_EMBEDDED=a=b=c", "PE_EMBEDDED", "a=b=c"},
      {"PE_TRAILING=value \t ", "PE_TRAILING", "value"},
      {"PE_ONLY_BLANKS=   ", "PE_ONLY_BLANKS", ""},
      {"PE_DQ=\"quoted value\"", "PE_DQ", "quoted value"},
      {"PE_SQ='single'", "PE_SQ", "single"},
      {"PE_ONE_PAIR=\"\"x\"\"", "PE_ONE_PAIR", "\"x\""},
      {"PE_MIXED=\"mixed'", "PE_MIXED", "\"mixed'"},
      {"PE_LONE_QUOTE=\"", "PE_LONE_QUOTE", "\""},
      {"PE_EMPTY_QUOTES=\"\"", "PE_EMPTY_QUOTES", ""},
      {"PE_HASH_LATER=a#b", "PE_HASH_LATER", "a#b"},
      {"# PE_COMMENT=1", "# PE_COMMENT", std::nullopt},
      {"   #PE_COMMENT2=1", "#PE_COMMENT2", std::nullopt},
      {"PE_NO_EQUALS", "PE_NO_EQUALS", std::nullopt},
      {"export PE_WORD=1", "export PE_WORD", "1"},
      {"\xEF\xBB\xBFPE_BOM=1", "\xEF\xBB\xBFPE_BOM", "1"},
  };
  std::string content;
  for (const auto& c : cases) {
    // A variable already set would win over the file, so a leftover value would hide what the line
    // does.
    unsetenv(c.key);
    content += c.line;
    content += "\n";
  }
  // Ends the file with a blank line, an empty one, one without a name and a last line that lacks
  // its newline, which must still count.
  content += " \t \n\n=dropped\nPE_LAST_LINE=no newline";
  unsetenv("PE_LAST_LINE");
  TempFile file(content);
  loadEnvFile(file.path.string());

  for (const auto& c : cases) EXPECT_EQ(env(c.key), c.value) << "line: " << c.line;
  EXPECT_EQ(env("PE_LAST_LINE"), "no newline");
  // The byte order mark became part of the name, so the plain name stays unset.
  EXPECT_EQ(env("PE_BOM"), std::nullopt);
}

TEST(LoadEnvFile, EnvironmentAndFirstOccurrenceWin) {
  setenv("PE_REAL", "from environment", 1);
  unsetenv("PE_TWICE");
  TempFile file("PE_REAL=from file\nPE_TWICE=first\nPE_TWICE=second\n");
  loadEnvFile(file.path.string());
  EXPECT_EQ(env("PE_REAL"), "from environment");
  EXPECT_EQ(env("PE_TWICE"), "first");
}

TEST(LoadEnvFile, MissingFileChangesNothing) {
  unsetenv("PE_MISSING");
  loadEnvFile("/nonexistent/dir/.env");
  EXPECT_EQ(env("PE_MISSING"), std::nullopt);
}

TEST(EnvReaders, StringAndIntDefaults) {
  unsetenv("PE_UNSET");
  EXPECT_EQ(envString("PE_UNSET", "dflt"), "dflt");
  EXPECT_EQ(envInt("PE_UNSET", 7), 7);

  setenv("PE_SET_EMPTY", "", 1);
  EXPECT_EQ(envString("PE_SET_EMPTY", "dflt"), "");
  // An empty value is a value for envString, but holds no number for envInt, which falls back to
  // 7.
  EXPECT_EQ(envInt("PE_SET_EMPTY", 7), 7);

  // Parsing is decimal and stops at the first character that does not fit: "0x1F" gives 0 and
  // "010" gives 10, not 8. No digits, or a number outside the range of int, gives the default 7.
  const struct {
    const char* value;
    int expected;
  } ints[] = {
      {"8443", 8443},        {"8443abc", 8443},      {"  -12", -12},      {"+5", 5},
      {"\t\n42", 42},        {"abc", 7},             {"-", 7},            {"0x1F", 0},
      {"010", 10},           {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", 7},     {"-2147483649", 7},     {"99999999999999999999", 7},
  };
  for (const auto& c : ints) {
    setenv("PE_INT", c.value, 1);
    EXPECT_EQ(envInt("PE_INT", 7), c.expected) << "value: " << c.value;
  }
}

}  // namespace
