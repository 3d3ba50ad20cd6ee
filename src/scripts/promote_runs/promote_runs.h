// Promotion of live runs to validation results: every /v1/run of the live
// runner (alone, or mounted at /run in the combined server) that the runner
// answered and whose run passed becomes one row of validation_results.jsonl,
// linked to the context-service event that belongs to it.
//
//   const auto summary = promote_runs({.runner_log = logs / "runner_events.jsonl",
//                                      .hosted_log = logs / "hosted_events.jsonl",
//                                      .validation_file = kb / "graph/validation_results.jsonl"});
//   summary.promoted + summary.skipped_existing == summary.runner_passes
//
// Rows are only appended, and a run is promoted once: a row with the same
// capability id, or a promoted row of the same run (same code digest and
// job, request or time stamp), blocks it. The append happens under an
// exclusive lock on the validation file with its ids read again under that
// lock, so promotions running at once in several processes still write each
// run once. Paths left out come from the service settings (LOG_DIR,
// VALIDATION_RESULTS). Lines that are blank, not JSON or not objects are
// skipped in all three files; a file that is not UTF-8 or cannot be read
// throws before anything is written. Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scripts::promote_runs {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr const char* VALIDATION_CONTEXT = "promoted from durable event logs";

struct PromotionPaths {
  std::optional<fs::path> runner_log;       // missing or empty: <LOG_DIR>/runner_events.jsonl
  std::optional<fs::path> hosted_log;       // missing or empty: <LOG_DIR>/hosted_events.jsonl
  std::optional<fs::path> validation_file;  // missing or empty: VALIDATION_RESULTS
};

struct PromotionSummary {
  std::int64_t promoted = 0;
  std::int64_t skipped_existing = 0;
  std::int64_t runner_passes = 0;
  fs::path runner_log;
  fs::path hosted_log;
  fs::path validation_file;

  // The members in the order promoted, skipped_existing, runner_passes,
  // runner_log, hosted_log, validation_file.
  Json to_json() const;
};

PromotionSummary promote_runs(const PromotionPaths& paths = {});

// Whether a runner event is a run that passed: a /v1/run (or /run/v1/run)
// request answered "ok" whose summary records the run's own status "pass".
bool is_runner_pass(const Json& event);

// The hosted event that belongs to a run: the newest with its request id,
// else with its session and code digest, else with its session; nullptr
// when none does.
const Json* match_hosted(const Json& run, const std::vector<Json>& hosted);

std::string capability_id(const Json& run, const Json* hosted);

// The row written for a run: 13 keys, from capability_id to
// validation_context.
Json validation_row(const Json& run, const Json* hosted);

}  // namespace scripts::promote_runs
