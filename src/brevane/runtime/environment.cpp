/*
 * Provides two lookups, one over the process environment and one over a fixed map that it owns,
 * and reads a value as a switch.
 */
#include "brevane/runtime/environment.h"

#include "brevane/text/unicode.h"

#include <cstdlib>

namespace brevane::runtime {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

EnvLookup env_from_map(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

bool switch_on(std::string_view value) {
  const std::string word = text::lower(text::strip(value));
  // " OFF " is off after trimming and lower-casing, while an empty value is on.
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

}  // namespace brevane::runtime
