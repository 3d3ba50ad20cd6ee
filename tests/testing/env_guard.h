// Sets environment variables for a test's scope and restores them after.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testing_support {

class EnvGuard {
 public:
  // A value of std::nullopt unsets the variable.
  explicit EnvGuard(std::map<std::string, std::optional<std::string>> values);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
