// The environment of a child a test starts, kept clear of the developer's
// own settings: no ZURAZA_* variable and no desktop session bus (so no
// keyring), whatever the machine running the tests has set.
//
//   auto env = isolated_environment(pm::current_environment());
//   env["ZURAZA_APP_DIR"] = app.string();
#pragma once

#include <map>
#include <string>

namespace testing_support {

// `base` without its ZURAZA_* variables and with DBUS_SESSION_BUS_ADDRESS
// set to "disabled:".
std::map<std::string, std::string> isolated_environment(std::map<std::string, std::string> base);

}  // namespace testing_support
