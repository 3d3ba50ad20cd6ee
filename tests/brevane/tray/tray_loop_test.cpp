// The tray controller in this process, with a shell that records what it is
// told, over an application folder whose runtime is a script.
#include "brevane/tray/tray.h"

#include "brevane/orchestration/managed_service.h"
#include "brevane/tray/menu.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;

struct Shown {
  std::string status;
  std::string tip;
};

class RecordingShell : public TrayShell {
 public:
  void connect(EventQueue&) override {}
  void disconnect() override {}
  void show_icon(const StatusIcon&, const std::string& status, const std::string& tip) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({status, tip});
    changed_.notify_all();
  }
  void remove_icon() override {
    std::lock_guard lock(mutex_);
    ++removed_;
  }
  void report_failure(const std::string& action, const std::string& message) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(action + ": " + message);
    changed_.notify_all();
  }
  // Waits (bounded) until `ready` holds for the records.
  template <class Ready>
  bool await(Ready ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ready(shown_, failures_); });
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  int removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  std::vector<std::string> failures_;
  int removed_ = 0;
};

using Records = std::vector<Shown>;
using Failures = std::vector<std::string>;

TEST(TrayLoop, AFailedCycleKeepsTheIconAndIsReportedThenExitStopsTheServices) {
  testing_support::EnvGuard env({{"ZURAZA_CONTEXT_URL", "http://127.0.0.1:9"},
                                 {"ZURAZA_RUNNER_URL", "http://127.0.0.1:9"},
                                 {"ZURAZA_EMBED_URL", "http://127.0.0.1:9"}});
  testing_support::TempDir app;
  app.write_script("brevane-runtime/brevane-runtime",
                   "#!/bin/sh\n[ -f \"$(dirname \"$0\")/../fail\" ] && exit 3\nexec sleep 60\n");
  app.write("fail", "");
  brevane::config::Config config;
  config.app_dir = app.path().string();

  RecordingShell shell;
  Tray tray(app.path(), shell, {.probe_interval = std::chrono::milliseconds(20), .config = config});
  std::thread loop([&] { EXPECT_EQ(tray.run(), 0); });

  // Every cycle fails to start the service: reported, and the starting icon stays.
  ASSERT_TRUE(shell.await([](const Records&, const Failures& f) { return f.size() >= 2; }));
  auto shown = shell.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].status, "warn");
  EXPECT_EQ(shown[0].tip, "BREVANE: starting...");

  // Once the service can start, the next cycle shows it.
  fs::remove(app.path() / "fail");
  ASSERT_TRUE(shell.await([](const Records& r, const Failures&) { return r.size() >= 2; }));
  shown = shell.shown();
  EXPECT_EQ(shown[1].tip.rfind("BREVANE: 1/5 up | Tray supervisor: warn | Context service: down", 0), 0u) << shown[1].tip;
  EXPECT_EQ(shown[1].status, "down");
  const auto pid = orch::running_pid(app.path(), "combined");
  ASSERT_TRUE(pid);

  tray.post({Message::Kind::command, MENU_EXIT});
  loop.join();
  EXPECT_FALSE(orch::is_running(app.path(), "combined"));
  EXPECT_EQ(shell.removed(), 2);  // "Exit", then the end of the loop finds nothing left to remove
}

}  // namespace
}  // namespace brevane::tray
