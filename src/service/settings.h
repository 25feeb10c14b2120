// Settings: the .env file merged into the environment, and typed readers of it.
#pragma once

#include <string>

namespace pos {

// Merges the file into the environment without overwriting variables that are set.
// A missing or unreadable file changes nothing.
void loadEnvFile(const std::string& path);

// The variable's value when set (even when empty), else the default.
std::string envString(const char* name, const char* defaultValue);

// The variable read as a decimal int like std::stoi; the default when unset,
// without digits, or outside the 32-bit signed range.
int envInt(const char* name, int defaultValue);

}  // namespace pos
