/*
 * Turns environment values into the runner's settings and applies small rules to single values.
 * Fields start from the defaults in Settings; numeric ones fall back to them, while switches and
 * tokens are replaced by what the lookup gives. The first settings() call fixes the result for the
 * process, so later changes to the environment go unseen.
 */
#include "runner_service/config/config.h"

#include "brevane/text/ascii.h"
#include "serve/foundation/config.h"

#include <algorithm>

namespace runner_service::config {

Settings Settings::from_environment(const brevane::runtime::EnvLookup& env) {
  using serve::config::_env_int;
  Settings s;
  s.TIMEOUT_MAX_S = _env_int(env, "ZURAZA_RUNNER_TIMEOUT_MAX_S", s.TIMEOUT_MAX_S);
  s.MAX_CODE_BYTES = _env_int(env, "ZURAZA_RUNNER_MAX_CODE_BYTES", s.MAX_CODE_BYTES);
  s.CRASH_LOOP_MAX = _env_int(env, "ZURAZA_RUNNER_CRASH_LOOP_MAX", s.CRASH_LOOP_MAX);
  s.CRASH_LOOP_WINDOW_S = _env_int(env, "ZURAZA_RUNNER_CRASH_LOOP_WINDOW_S", s.CRASH_LOOP_WINDOW_S);
  s.IDLE_TIMEOUT_S = _env_int(env, "ZURAZA_IDLE_TIMEOUT", s.IDLE_TIMEOUT_S);
  s.CLOSE_ON_IDLE = switch_on(env("ZURAZA_RUNNER_CLOSE_ON_IDLE"));
  s.WARM_WORKER = switch_on(env("ZURAZA_RUNNER_WARM_WORKER"));
  s.SANDBOX_REQUIRED = brevane::text::ascii_lower(env("ZURAZA_RUNNER_SANDBOX").value_or("")) == "required";
  // These two limits have a floor, unlike the integers above: a memory setting of 10 becomes 64,
  // and a disk setting of 0 becomes 1.
  s.MEMORY_MB = std::max<std::int64_t>(64, _env_int(env, "ZURAZA_RUNNER_MEMORY_MB", s.MEMORY_MB));
  s.DISK_MB = std::max<std::int64_t>(1, _env_int(env, "ZURAZA_RUNNER_DISK_MB", s.DISK_MB));
  s.RUNNER_TOKEN = env("ZURAZA_RUNNER_TOKEN");
  s.ADMIN_TOKEN = env("ZURAZA_ADMIN_TOKEN");
  return s;
}

const Settings& settings() {
  static const Settings instance = Settings::from_environment(brevane::runtime::process_env);
  return instance;
}

bool switch_on(const std::optional<std::string>& value) {
  const std::string word = brevane::text::ascii_lower(value.value_or("1"));
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

std::int64_t clamp_timeout(const nlohmann::ordered_json& timeout_s, std::int64_t timeout_max_s) {
  std::int64_t value = DEFAULT_TIMEOUT_S;
  // The JSON library does not count booleans as integers, so they need their own test. Values such
  // as 2.5 or "30" match neither and keep 20.
  if (timeout_s.is_boolean()) value = timeout_s.get<bool>() ? 1 : 0;
  if (timeout_s.is_number_integer()) value = timeout_s.get<std::int64_t>();
  // The floor is applied last, so a maximum of 0 still gives 1 second.
  return std::max<std::int64_t>(1, std::min(value, timeout_max_s));
}

bool is_mutating(std::string_view risk) { return risk == "modify" || risk == "create" || risk == "mutating"; }

bool token_required(const std::optional<std::string>& token) { return token && !token->empty(); }

}  // namespace runner_service::config
