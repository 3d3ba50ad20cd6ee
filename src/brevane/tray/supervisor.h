// Keeps the combined local service of one application folder alive while
// the tray runs: adopts a running service or starts one, restarts an owned
// service that disappeared with an exponential back-off (1 s doubling to at
// most 60 s), and reports itself as the "supervisor" component.
//
//   TraySupervisor supervisor(app_dir, config);
//   ComponentStatus own = supervisor.tick();   // every probe cycle
//   supervisor.stop_all();                     // when the tray ends
//
// Liveness is watched through the "combined" pid file (start time checked,
// so a reused pid never counts) and the discovery entries "combined",
// "context" and "runner"; the services themselves are never asked. Not
// thread-safe: the caller serialises every call. start() throws
// StartFailed when the combined service did not stay up.
#pragma once

#include "brevane/config/config.h"
#include "brevane/orchestration/probe.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevane::tray {

namespace fs = std::filesystem;
using brevane::orchestration::ComponentStatus;

class StartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* SUPERVISOR_KEY = "supervisor";
inline constexpr const char* SUPERVISOR_NAME = "Tray supervisor";

class TraySupervisor {
 public:
  // Without a configuration, resolves one for `app_dir`. Starts nothing.
  explicit TraySupervisor(fs::path app_dir, std::optional<brevane::config::Config> config = std::nullopt);

  bool discover_live() const;
  // Owns a running service; false (and nothing changed) when none runs.
  bool adopt_existing();
  // Brings the combined service up (no health wait, nothing printed), owns it.
  void start();
  // Stops embed, combined, runner and hosted, and gives up ownership.
  void stop_all();
  void restart_all();
  // One supervision step; `now` in monotonic seconds, else the clock's.
  ComponentStatus tick(std::optional<double> now = std::nullopt);

  bool owned() const { return owned_; }
  int crash_count() const { return crash_count_; }
  double backoff_s() const { return backoff_s_; }

 private:
  ComponentStatus status(const char* level, std::string detail) const;
  const char* crash_level() const;

  fs::path app_dir_;
  brevane::config::Config config_;
  bool owned_ = false;
  int crash_count_ = 0;
  double backoff_s_ = 1.0;
  double next_restart_at_ = 0.0;
  std::string last_action_ = "init";
};

}  // namespace brevane::tray
