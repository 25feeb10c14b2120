// Settings: the .env file merged into the environment, and typed readers of it.
#pragma once

#include <cstdint>
#include <string>

// Merges the file into the environment without overwriting variables that are set.
// A missing or unreadable file changes nothing.
void loadEnvFile(const std::string& path);

// The variable's value when set (even when empty), else the default.
std::string envString(const char* name, const char* defaultValue);

// The variable read as a decimal int like std::stoi; the default when unset,
// without digits, or outside the 32-bit signed range.
int envInt(const char* name, int defaultValue);

// Reads a leading decimal integer the way std::stoll does (leading white space,
// one sign, digits up to the first other character). False when no digit was
// read or the value does not fit in 64 bits.
bool parseLeadingInt64(const std::string& text, long long& out);

// The same, for a value that must fit in 32 bits.
bool parseLeadingInt32(const std::string& text, int32_t& out);

// Whether the text starts, after leading white space and one sign, with a decimal number (a
// digit or a point) that is not hexadecimal ("0x"). strtod also reads "inf", "nan" and "0x10";
// a caller that wants decimal numbers only checks this first.
bool startsWithDecimal(const char* text);
