// The discovery file seen from the folder's pid files: a managed service
// that runs (its pid file names it) keeps its entries in services.json and
// publishes them again within a few seconds when they are lost, so a reader
// that finds the file missing, unreadable or without those entries names the
// file once and waits for them instead of taking the service for down.
//
//   report_discovery_problem(app_dir, err);   // then resolve the URLs
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace brevane::orchestration {

inline constexpr std::chrono::milliseconds REPUBLISH_WAIT{6000};

// One line naming the file and why it cannot be used: a file that exists but
// cannot be read or parsed, or a missing file or missing entries while a
// managed service of the folder runs. Nothing when all is well (a missing
// file with nothing running included).
std::optional<std::string> discovery_problem(const std::filesystem::path& app_dir);

// While a running managed service's entries are missing from the file,
// waits for them up to `limit`; true when nothing is missing (any more).
bool await_republished(const std::filesystem::path& app_dir, std::chrono::milliseconds limit = REPUBLISH_WAIT);

// discovery_problem's line written to `out`, when there is one, and then
// await_republished.
void report_discovery_problem(const std::filesystem::path& app_dir, std::ostream& out);

}  // namespace brevane::orchestration
