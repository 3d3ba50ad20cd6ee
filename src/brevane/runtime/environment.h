// Reading environment variables through a replaceable lookup, so that the
// settings readers can be tested without touching the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::runtime {

// Returns the variable's value (possibly empty) or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> process_env(const std::string& name);

// A lookup over a fixed map, for tests and tools.
EnvLookup env_from_map(std::map<std::string, std::string> values);

// A switch's value: off for "0", "false", "no" and "off" (any case, blanks
// around ignored), on for anything else.
bool switch_on(std::string_view value);

}  // namespace brevane::runtime
