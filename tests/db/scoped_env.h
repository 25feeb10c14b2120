// Sets or unsets environment variables for one scope and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  // Has to be spelled out: declaring the deleted copy constructor suppresses the implicit default
  // one.
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Restores newest first, so a name set twice ends at its first saved value: A=1, set to 2 and
  // then 3, goes back to 2, then to 1.
  ~ScopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv; nullopt records a name that was not set.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};
