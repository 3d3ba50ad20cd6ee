// After a bring-up: the services' current addresses (they start on port 0
// and publish where they listen), the wait until the asked-for components
// answer healthy, the relabelling of optional rows, and the exit code.
//
//   wait_health(app_dir, {.start_runner = true}, out);
//   auto statuses = annotate_up_optional(probe_all({...service_urls(app_dir)}));
//   return print_up_status(statuses, /*start_runner=*/true, out, /*color=*/true);
#pragma once

#include "brevane/config/config.h"
#include "brevane/config/resolve.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/orchestration/probe.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brevane::orchestration {

// Absent: no one gave the service's address and the folder's own service
// has not published one.
struct ServiceAddresses {
  std::optional<std::string> hosted_url;
  std::optional<std::string> runner_url;
};

// The identified addresses of a fresh resolution for the application folder
// (arguments none, the ZURAZA_ variables, its discovery file, the user's
// configuration file).
ServiceAddresses service_urls(const std::filesystem::path& app_dir);
// The identified addresses of a resolution.
ServiceAddresses identified_urls(const brevane::config::Resolved& resolved);

struct HealthWaitOptions {
  double timeout_s = 60.0;
  std::chrono::milliseconds poll = std::chrono::milliseconds(1500);
};

struct AwaitedComponents {
  bool start_embed = false;
  bool start_runner = true;
};

// Polls until every awaited component was seen ok once, the time is up, or
// one of the children `started` has ended (it will not become healthy);
// announces each component the first time it is ok and running (an optional
// component that is not running is not announced). Writes nothing when
// `quiet`.
void wait_health(const std::filesystem::path& app_dir,
                 AwaitedComponents awaited, std::ostream& out, bool quiet, const HealthWaitOptions& options = {},
                 const std::vector<StartOutcome>& started = {});

// Retrieval and embed rows become "optional/degraded" rows, down as warn.
std::vector<ComponentStatus> annotate_up_optional(const std::vector<ComponentStatus>& statuses);
// The worst of the context service (and the runner when asked for).
int up_exit_code(const std::vector<ComponentStatus>& statuses, bool start_runner);
// The table without the hint to run `brevane up` (this is `up`).
int print_up_status(const std::vector<ComponentStatus>& statuses, bool start_runner, std::ostream& out, bool color);

}  // namespace brevane::orchestration
