/*
 * Takes a bring-up from started processes to a table and an exit code: polls the probes until the
 * awaited components have answered, relabels the optional rows and grades the rest. The wait
 * resolves the addresses again on each round, because a new service publishes where it listens
 * only after it is up. It returns no verdict, so success, timeout and an ended child look alike to
 * the caller, who has to probe again for the rows that are relabelled, printed and graded.
 */
#include "brevane/orchestration/health_wait.h"

#include "brevane/config/resolve.h"

#include <algorithm>
#include <set>
#include <thread>

namespace brevane::orchestration {

ServiceAddresses identified_urls(const brevane::config::Resolved& resolved) {
  return {brevane::config::identified_url(resolved, "hosted"), brevane::config::identified_url(resolved, "runner")};
}

ServiceAddresses service_urls(const std::filesystem::path& app_dir) {
  return identified_urls(brevane::config::resolve_with_origins(std::nullopt, {.app_dir = app_dir.string()}, {}));
}

namespace {

// Up and answering: an optional component that is not running probes as ok
// ("optional/not running: ...") but is not ready.
bool ready(const ComponentStatus& status) {
  return status.status == OK && !status.detail.starts_with("optional/not running");
}

}  // namespace

void wait_health(const std::filesystem::path& app_dir,
                 AwaitedComponents awaited, std::ostream& out, bool quiet, const HealthWaitOptions& options,
                 const std::vector<StartOutcome>& started) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.timeout_s));
  // A key stays here once its component was ready in some round, even if a later probe fails. Both
  // sets are sorted, as std::includes requires, and extra keys such as "retrieval" do no harm.
  std::set<std::string> seen;
  std::set<std::string> wanted{"hosted"};
  if (awaited.start_runner) wanted.insert("runner");
  if (awaited.start_embed) wanted.insert("embed");
  while (Clock::now() < deadline) {
    const auto urls = service_urls(app_dir);
    for (const auto& status : probe_all({.hosted_url = urls.hosted_url, .runner_url = urls.runner_url})) {
      if (!ready(status) || !seen.insert(status.key).second) continue;
      if (!quiet) out << "    ready: " << status.name << '\n' << std::flush;
    }
    if (std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) return;
    if (ended_start(started)) return;  // `up` reports why after its table
    std::this_thread::sleep_for(options.poll);
  }
  if (!quiet) out << "    (timed out waiting for full health; showing current status)\n" << std::flush;
}

std::vector<ComponentStatus> annotate_up_optional(const std::vector<ComponentStatus>& statuses) {
  std::vector<ComponentStatus> annotated;
  for (const auto& status : statuses) {
    if (status.key != "retrieval" && status.key != "embed") {
      annotated.push_back(status);
      continue;
    }
    // A DOWN row with detail "http 500" becomes WARN with "optional/degraded: http 500"; an OK row
    // keeps its status but gets the prefix too.
    annotated.push_back({status.key, status.name, status.status == DOWN ? WARN : status.status,
                         status.detail.empty() ? "optional/degraded" : "optional/degraded: " + status.detail});
  }
  return annotated;
}

int up_exit_code(const std::vector<ComponentStatus>& statuses, bool start_runner) {
  int code = 0;
  for (const auto& status : statuses) {
    if (status.key != "hosted" && !(start_runner && status.key == "runner")) continue;
    // Nothing is worse than DOWN, so it ends the loop, while WARN only records 1 because a later
    // row may still be DOWN.
    if (status.status == DOWN) return 2;
    if (status.status == WARN) code = 1;
  }
  return code;
}

int print_up_status(const std::vector<ComponentStatus>& statuses, bool start_runner, std::ostream& out, bool color) {
  out << format_status(statuses, color, /*hint=*/false) << '\n' << std::flush;
  return up_exit_code(statuses, start_runner);
}

}  // namespace brevane::orchestration
