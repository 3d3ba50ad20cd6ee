// The runner's limits and switches, read from ZURAZA_* environment
// variables once per process and read-only afterwards.
//
//   const auto& s = runner_service::config::settings();
//   clamp_timeout(300, s.TIMEOUT_MAX_S)   // 120 with the defaults
//
// Integer rule: unset or unparsable (after trimming white space) gives the
// default; zero and negative values are used as they are. Switch rule: the
// value, lower-cased and untrimmed, is off only for "0", "false", "no" and
// "off". Tokens are taken as they stand; empty means no check.
#pragma once

#include "brevane/runtime/environment.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner_service::config {

// A run's time limit when the request gives none (or a non-integer).
inline constexpr std::int64_t DEFAULT_TIMEOUT_S = 20;

struct Settings {
  std::int64_t TIMEOUT_MAX_S = 120;
  std::int64_t MAX_CODE_BYTES = 500000;
  std::int64_t CRASH_LOOP_MAX = 5;
  std::int64_t CRASH_LOOP_WINDOW_S = 300;
  std::int64_t IDLE_TIMEOUT_S = 900;
  bool CLOSE_ON_IDLE = true;
  // ZURAZA_RUNNER_SANDBOX=required: runs refuse while a confinement layer is missing.
  bool SANDBOX_REQUIRED = false;
  // ZURAZA_RUNNER_WARM_WORKER (switch rule, default on): runs start from a
  // prepared worker; off, every run starts its child cold.
  bool WARM_WORKER = true;
  // ZURAZA_RUNNER_MEMORY_MB: a worker child's address space.
  std::int64_t MEMORY_MB = 2048;
  // ZURAZA_RUNNER_DISK_MB: the total size of a worker child's job folder (at least 1).
  std::int64_t DISK_MB = 64;
  std::optional<std::string> RUNNER_TOKEN;  // X-Runner-Token
  std::optional<std::string> ADMIN_TOKEN;   // X-Admin-Token

  static Settings from_environment(const brevane::runtime::EnvLookup& env);
};

// The process's settings, read on first use.
const Settings& settings();

// The switch rule for one value; an unset variable reads as "1" (on).
bool switch_on(const std::optional<std::string>& value);

// The limit a run really gets: the integer (booleans count as integers;
// anything else gives DEFAULT_TIMEOUT_S), capped at `timeout_max_s`, at least 1.
std::int64_t clamp_timeout(const nlohmann::ordered_json& timeout_s, std::int64_t timeout_max_s);

// "create", "modify" and "mutating", exactly.
bool is_mutating(std::string_view risk);

// Whether a token setting asks for a check (set and not empty).
bool token_required(const std::optional<std::string>& token);

}  // namespace runner_service::config
