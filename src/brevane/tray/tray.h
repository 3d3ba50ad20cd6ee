// The notification-area controller: one icon whose colour and tooltip show
// the aggregated health, a probe cycle every 5 s (and once at start) that
// runs the supervisor's step and the probes on one background worker, and
// the menu actions.
//
//   auto shell = make_shell(root);
//   Tray tray(root, *shell);
//   return tray.run();      // 0 once "Exit" or a close request ended the loop
//
// Threads: the thread that calls run() handles every message, menu action
// and icon change; at most one probe worker runs at a time. Every call into
// the supervisor is made under one supervisor lock. The services end with
// the tray: run() stops them however the loop ended. A failing action is
// reported through the shell and the loop goes on.
#pragma once

#include "brevane/config/config.h"
#include "brevane/tray/event_loop.h"
#include "brevane/tray/shell.h"
#include "brevane/tray/supervisor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevane::tray {

struct TrayOptions {
  std::chrono::milliseconds probe_interval{5000};
  std::optional<brevane::config::Config> config;  // the supervisor's; resolved for the folder when absent
};

class Tray {
 public:
  Tray(std::filesystem::path root, TrayShell& shell, TrayOptions options = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  int run();
  // Posts a message as the shell would (any thread).
  void post(const Message& message) { queue_.post(message); }

 private:
  void handle(const Message& message);
  void on_command(int id);
  void kick_probe();
  void probe_once();
  void apply_latest();
  void exit_tray();
  void shut_down();
  // Stops every service (a failure is reported under "Exit") and removes the icon.
  void stop_services_and_icon();
  template <class Action>
  void with_supervisor(Action action) {
    std::lock_guard lock(supervisor_mutex_);
    action(supervisor_);
  }

  std::filesystem::path root_;
  TrayShell& shell_;
  TrayOptions options_;
  EventQueue queue_;
  TraySupervisor supervisor_;
  std::mutex supervisor_mutex_;
  std::atomic<bool> closing_{false};

  std::mutex lock_;  // guards the three fields below
  std::vector<ComponentStatus> latest_;
  std::string probe_failure_;
  bool probing_ = false;
  std::thread worker_;
};

}  // namespace brevane::tray
