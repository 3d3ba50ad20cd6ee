/*
 * Detects services that run by their pid file but are absent from the discovery file, and waits
 * for them to publish again. lost_entries makes that comparison for both the message and the wait;
 * report_discovery_problem prints first, so the user knows the reason for the pause.
 */
#include "brevane/orchestration/discovery_check.h"

#include "brevane/discovery/discovery.h"
#include "brevane/orchestration/managed_service.h"

#include <thread>

namespace brevane::orchestration {
namespace {

// The order decides which service is named when several have lost entries.
constexpr const char* MANAGED[] = {"combined", "hosted", "runner"};
constexpr auto POLL = std::chrono::milliseconds(200);

struct Lost {
  std::string service;
  pid_t pid = 0;
};

// The first running managed service whose entries the file lacks.
std::optional<Lost> lost_entries(const std::filesystem::path& app_dir, const discovery::ordered_json& services) {
  for (const char* name : MANAGED) {
    const auto pid = running_pid(app_dir, name);
    if (!pid) continue;
    for (const std::string& entry : discovery_names(name)) {
      // One absent entry is enough. Only its presence is tested, not the pid it holds.
      if (!services.contains(entry)) return Lost{name, *pid};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> discovery_problem(const std::filesystem::path& app_dir) {
  const discovery::ServicesFile file = discovery::inspect_services(app_dir);
  const auto lost = lost_entries(app_dir, file.services);
  const std::string path = discovery::services_path(app_dir).string();
  // A missing file is normal while no managed service runs, so it counts only together with a lost
  // one; a file that exists but has a problem is reported either way.
  if (file.problem && (!file.missing || lost)) {
    return "discovery file " + path + " cannot be read: " + *file.problem +
           (lost ? " (the " + lost->service + " service, pid " + std::to_string(lost->pid) + ", publishes it again)"
                 : "");
  }
  if (lost) {
    return "discovery file " + path + " lacks the entries of the running " + lost->service + " service (pid " +
           std::to_string(lost->pid) + "), which publishes them again";
  }
  return std::nullopt;
}

bool await_republished(const std::filesystem::path& app_dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The file is inspected anew each round and at least once, so even a zero limit returns true
  // when nothing is lost.
  while (lost_entries(app_dir, discovery::inspect_services(app_dir).services)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL);
  }
  return true;
}

void report_discovery_problem(const std::filesystem::path& app_dir, std::ostream& out) {
  const auto problem = discovery_problem(app_dir);
  if (!problem) return;
  out << *problem << '\n' << std::flush;
  // The result is dropped, so the caller continues after the limit even if entries are still
  // absent.
  await_republished(app_dir);
}

}  // namespace brevane::orchestration
