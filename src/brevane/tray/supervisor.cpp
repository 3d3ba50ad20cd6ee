/*
 * Keeps a folder's service running: a tick looks for a live one, adopts it if it is not yet owned,
 * starts one when none was owned, and restarts an owned one that vanished, with growing waits
 * between tries. The methods share owned_, the crash count and last_action_, whose text becomes
 * the detail of an ok status. A StartFailed from start() passes through tick() to its caller. No
 * lock is taken here, so calls must not overlap.
 */
#include "brevane/tray/supervisor.h"

#include "brevane/config/resolve.h"
#include "brevane/discovery/service_process.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/managed_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;

constexpr double INITIAL_BACKOFF_S = 1.0;
constexpr double MAX_BACKOFF_S = 60.0;
constexpr int DOWN_AFTER_CRASHES = 5;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

brevane::config::Config resolved_for(const fs::path& app_dir) {
  return brevane::config::Config::resolve(std::nullopt, {.app_dir = app_dir.string()}, {});
}

}  // namespace

// The parameter app_dir has been moved from by the time a default configuration is resolved, so
// app_dir_ is used, and it must stay declared before config_.
TraySupervisor::TraySupervisor(fs::path app_dir, std::optional<brevane::config::Config> config)
    : app_dir_(std::move(app_dir)), config_(config ? *std::move(config) : resolved_for(app_dir_)) {}

// A live entry counts only when its process is the folder's own service.
bool TraySupervisor::discover_live() const {
  if (orch::is_running(app_dir_, "combined")) return true;
  const nlohmann::ordered_json live = brevane::discovery::folder_services(app_dir_);
  constexpr std::array<const char*, 3> names = {"combined", "context", "runner"};
  return std::any_of(names.begin(), names.end(),
                     [&](const char* name) { return live.contains(name); });
}

bool TraySupervisor::adopt_existing() {
  if (!discover_live()) return false;
  owned_ = true;
  last_action_ = "adopted existing service";
  return true;
}

void TraySupervisor::start() {
  std::ostringstream table;
  orch::up(config_, {.app_dir = app_dir_.string(), .wait = false, .quiet = true}, table);
  // up() is told not to wait, so the outcome is checked here; owned_ is set only once something is
  // live.
  if (!discover_live()) {
    throw StartFailed("combined service did not stay up (see " +
                      (orch::log_dir(app_dir_) / "combined.err.log").string() + ")");
  }
  owned_ = true;
  last_action_ = "started combined service";
}

void TraySupervisor::stop_all() {
  orch::stop_local_services(app_dir_);
  // With owned_ cleared, a later tick that finds nothing live starts the service again at once,
  // without counting a crash.
  owned_ = false;
  last_action_ = "stopped services";
}

void TraySupervisor::restart_all() {
  stop_all();
  start();
  last_action_ = "restarted services";
}

ComponentStatus TraySupervisor::status(const char* level, std::string detail) const {
  return {SUPERVISOR_KEY, SUPERVISOR_NAME, level, std::move(detail)};
}

// Crashes 1 to 4 report a warning; from the fifth on the level is down.
const char* TraySupervisor::crash_level() const { return crash_count_ >= DOWN_AFTER_CRASHES ? orch::DOWN : orch::WARN; }

ComponentStatus TraySupervisor::tick(std::optional<double> now) {
  // A time passed in must be in seconds on the same clock from call to call, since it is compared
  // with the restart time kept from an earlier tick.
  const double t = now.value_or(monotonic_seconds());
  if (discover_live()) {
    if (!owned_) adopt_existing();
    crash_count_ = 0;
    backoff_s_ = INITIAL_BACKOFF_S;
    return status(orch::OK, last_action_);
  }
  if (!owned_) {
    start();
    return status(orch::WARN, "service missing; started");
  }
  if (t < next_restart_at_) {
    return status(crash_level(), "restart backoff " + one_decimal(std::max(0.0, next_restart_at_ - t)) + "s after " +
                                     std::to_string(crash_count_) + " crashes");
  }
  // The count and the next restart time are set before start(), so a StartFailed still leaves the
  // wait in place. From a backoff of 1 s, failed tries are held apart by at least 1, 2, 4, 8, 16,
  // 32 and then 60 s.
  crash_count_ += 1;
  next_restart_at_ = t + backoff_s_;
  backoff_s_ = std::min(backoff_s_ * 2.0, MAX_BACKOFF_S);
  start();
  return status(crash_level(), "restarted after crash #" + std::to_string(crash_count_));
}

}  // namespace brevane::tray
