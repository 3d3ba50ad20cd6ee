/*
 * Works on a map taken by value, so this process's own environment is never read or changed.
 */
#include "testing/child_environment.h"

namespace testing_support {

std::map<std::string, std::string> isolated_environment(std::map<std::string, std::string> base) {
  std::erase_if(base, [](const auto& entry) { return entry.first.starts_with("ZURAZA_"); });
  base["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  return base;
}

}  // namespace testing_support
