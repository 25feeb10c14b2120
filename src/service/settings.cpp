#include "service/settings.h"

#include <cstdlib>
#include <fstream>

#include "service/numbers.h"

namespace pos {

namespace {

bool isTrimChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Applies one line of the file; lines that are not settings are passed over.
void applyEnvLine(const std::string& line) {
  size_t start = 0;
  while (start < line.size() && isTrimChar(line[start])) start++;
  if (start == line.size() || line[start] == '#') return;

  size_t eq = line.find('=', start);
  if (eq == std::string::npos) return;

  std::string key = line.substr(start, eq - start);
  std::string value = line.substr(eq + 1);
  while (!value.empty() && isTrimChar(value.back())) value.pop_back();
  // Strips one matching pair of quotes, after trimming, so blanks inside the quotes survive: "a b
  // " keeps its last space. The length check stops a lone quote from counting as both ends.
  if (value.size() >= 2) {
    char first = value.front(), last = value.back();
    if ((first == '"' && last == '"') || (first == '\'' && last == '\''))
      value = value.substr(1, value.size() - 2);
  }
  // The real environment and earlier lines win; a refused key is dropped.
  setenv(key.c_str(), value.c_str(), 0);
}

}  // namespace

void loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) applyEnvLine(line);
}

std::string envString(const char* name, const char* defaultValue) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string(defaultValue);
}

int envInt(const char* name, int defaultValue) {
  const char* value = getenv(name);
  return value ? leadingInt32(value).value_or(defaultValue) : defaultValue;
}

}  // namespace pos
