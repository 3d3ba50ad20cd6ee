/*
 * The constructor records each variable's old value before changing it, and the destructor puts
 * those values back through the same helper.
 */
#include "testing/env_guard.h"

#include <cstdlib>

namespace testing_support {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

}  // namespace

EnvGuard::EnvGuard(std::map<std::string, std::optional<std::string>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string because setenv may invalidate getenv's pointer; nullopt marks a
    // variable to unset again.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    apply(name, value);
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

}  // namespace testing_support
