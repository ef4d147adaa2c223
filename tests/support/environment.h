#pragma once
// Start-up settings come from the process environment; a test that sets some must leave the
// environment as it found it for the next test in the same program.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace brevant_vops::testing {

// Of `names`, exactly those in `values` are set for the life of the object; every one of
// `names` gets its earlier value (or absence) back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::vector<std::string> names, const std::map<std::string, std::string>& values)
      : names_(std::move(names)) {
    for (const auto& name : names_) {
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::string> saved_;
};

}  // namespace brevant_vops::testing
