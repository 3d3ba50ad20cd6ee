/*
 * Reads numbers and on/off switches from the process environment, each with a fallback for an
 * unset variable.
 */
#include "serve/retrieval/env.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"

namespace serve::semantic_search {

std::int64_t _env_int(const std::string& name, std::int64_t fallback) {
  return serve::config::_env_int(brevane::runtime::process_env, name, fallback);
}

double _env_float(const std::string& name, double fallback) {
  const auto value = brevane::runtime::process_env(name);
  if (!value) return fallback;
  // Text that does not parse as a number gives the fallback as well.
  return parse_float(*value).value_or(fallback);
}

bool switch_value_on(std::string_view value) {
  const std::string word = brevane::text::lower(brevane::text::strip(value));
  // Only these four words mean off, so " OFF " is off while "2" and even an empty value are on.
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

bool _env_on(const std::string& name, bool fallback) {
  const auto value = brevane::runtime::process_env(name);
  if (!value) return fallback;
  return switch_value_on(*value);
}

}  // namespace serve::semantic_search
