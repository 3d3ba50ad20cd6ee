// The supervisor against an application folder whose runtime is a script:
// the combined service is a sleeping process, or one that exits at once
// while the folder holds a file "fail".
#include "brevane/tray/supervisor.h"

#include "brevane/discovery/discovery.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "testing/env_guard.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;
namespace pm = brevane::process_manager;
using testing_support::TempDir;

// Nothing listens on the discard port, so the probes inside `up` end at once.
testing_support::EnvGuard quiet_probes() {
  // Each test keeps the returned guard in a local declared before the application folder. A
  // dropped result would be destroyed at once, and this order keeps the guard in place while the
  // folder's services are stopped.
  return testing_support::EnvGuard({{"ZURAZA_CONTEXT_URL", "http://127.0.0.1:9"},
                                    {"ZURAZA_RUNNER_URL", "http://127.0.0.1:9"},
                                    {"ZURAZA_EMBED_URL", "http://127.0.0.1:9"}});
}

class ScriptApp {
 public:
  ScriptApp() {
    // The script looks for "fail" one level above its own folder, at the top of the application
    // folder. Using exec turns the shell itself into the sleep, so the started pid is the process
    // that stays alive and stopping it leaves no child behind.
    tmp_.write_script("brevane-runtime/brevane-runtime",
                      "#!/bin/sh\n"
                      "[ -f \"$(dirname \"$0\")/../fail\" ] && { echo failing >&2; exit 3; }\n"
                      "exec sleep 60\n");
  }
  ~ScriptApp() {
    // The destructor's body runs before the folder member is destroyed, so the pid files are still
    // there to find the services by.
    for (const char* name : {"embed", "combined", "runner", "hosted"}) orch::stop_service(path(), name);
  }
  const fs::path& path() const { return tmp_.path(); }
  brevane::config::Config config() const {
    brevane::config::Config config;
    config.app_dir = path().string();
    return config;
  }
  void vanish() { orch::stop_service(path(), "combined"); }
  // Affects only later starts; a service already sleeping goes on running.
  void make_failing() const { tmp_.write("fail", ""); }

 private:
  TempDir tmp_;
};

struct Step {
  double now;
  int crash_count;
  const char* status;
  std::string detail;
};

// Time is passed in to tick, so the back-off is tested over 95 simulated seconds without waiting
// for them.
TEST(TraySupervisor, StartsWhatIsMissingThenRestartsWithBackoff) {
  auto env = quiet_probes();
  ScriptApp app;
  TraySupervisor supervisor(app.path(), app.config());
  EXPECT_FALSE(supervisor.owned());

  // The first start of a missing service is no crash: the count is still 0 when the steps begin,
  // and the first loss after it becomes crash #1.
  auto first = supervisor.tick(-5.0);
  EXPECT_EQ(first, (ComponentStatus{"supervisor", "Tray supervisor", "warn", "service missing; started"}));
  ASSERT_TRUE(orch::is_running(app.path(), "combined"));
  EXPECT_EQ(supervisor.tick(-4.0).detail, "started combined service");

  // The waits double up to a cap of 60 s. Crash #4 at 15 waits 8 s, so 20 is refused with 3.0 s
  // left until 23; crash #5 at 25 waits 16 s, until 41. A refused tick leaves the count alone, and
  // the status turns from warn to down at the fifth crash.
  const std::vector<Step> steps = {
      {0, 1, "warn", "restarted after crash #1"},
      {5, 2, "warn", "restarted after crash #2"},
      {10, 3, "warn", "restarted after crash #3"},
      {15, 4, "warn", "restarted after crash #4"},
      {20, 4, "warn", "restart backoff 3.0s after 4 crashes"},
      {25, 5, "down", "restarted after crash #5"},
      {30, 5, "down", "restart backoff 11.0s after 5 crashes"},
      {40, 5, "down", "restart backoff 1.0s after 5 crashes"},
      {45, 6, "down", "restarted after crash #6"},
      {80, 7, "down", "restarted after crash #7"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    // Repeated before every step, also where a refused restart has left nothing to stop.
    app.vanish();
    const auto status = supervisor.tick(step.now);
    EXPECT_EQ(status.status, step.status);
    EXPECT_EQ(status.detail, step.detail);
    EXPECT_EQ(supervisor.crash_count(), step.crash_count);
  }
  // Doubling would give 64 s after crash #7, so this is the cap; 80 + 60 makes 140 the earliest
  // next restart.
  EXPECT_EQ(supervisor.backoff_s(), 60.0);
  EXPECT_TRUE(orch::is_running(app.path(), "combined"));

  // Seen alive: count and back-off reset, the earliest restart (140) is kept.
  EXPECT_EQ(supervisor.tick(85).status, "ok");
  EXPECT_EQ(supervisor.crash_count(), 0);
  app.vanish();
  EXPECT_EQ(supervisor.tick(90).detail, "restart backoff 50.0s after 0 crashes");
  EXPECT_FALSE(orch::is_running(app.path(), "combined"));
}

TEST(TraySupervisor, AdoptsARunningContextServiceAndStopAllEndsIt) {
  auto env = quiet_probes();
  ScriptApp app;
  testing_support::FolderServiceStandIn context(app.path(), "context");
  brevane::discovery::write_service(app.path(), "context", "http://127.0.0.1:9", {.pid = context.pid()});
  TraySupervisor supervisor(app.path(), app.config());

  EXPECT_EQ(supervisor.tick(0), (ComponentStatus{"supervisor", "Tray supervisor", "ok", "adopted existing service"}));
  EXPECT_TRUE(supervisor.owned());
  // Adopting replaces starting: with a context service present no combined one is launched beside
  // it.
  EXPECT_FALSE(orch::is_running(app.path(), "combined"));

  // The folder's service started by hand is the folder's too: it ends with the rest.
  supervisor.stop_all();
  EXPECT_FALSE(supervisor.owned());
  EXPECT_FALSE(pm::process_alive(context.pid()));
  EXPECT_FALSE(brevane::discovery::read_services(app.path()).contains("context"));
  EXPECT_EQ(supervisor.tick(1).detail, "service missing; started");
  EXPECT_TRUE(orch::is_running(app.path(), "combined"));
}

// A live pid in the services entry is not enough: the process here is a plain sleep, so it must be
// neither adopted nor ended by stop_all.
TEST(TraySupervisor, NeverAdoptsAnEntryOfAnotherProgram) {
  auto env = quiet_probes();
  ScriptApp app;
  app.make_failing();
  pm::Child other = pm::popen_hidden({"sleep", "60"});
  brevane::discovery::write_service(app.path(), "context", "http://127.0.0.1:9", {.pid = other.pid()});
  TraySupervisor supervisor(app.path(), app.config());
  EXPECT_FALSE(supervisor.discover_live());
  supervisor.stop_all();
  EXPECT_TRUE(pm::process_alive(other.pid()));
}

TEST(TraySupervisor, NeverAdoptsNorKillsAProcessWhosePidWasReused) {
  auto env = quiet_probes();
  ScriptApp app;
  pm::Child stranger = pm::popen_hidden({"sleep", "60"});
  app.make_failing();  // nothing the supervisor starts can hide the stranger
  fs::create_directories(orch::run_dir(app.path()));
  std::ofstream(orch::pid_file(app.path(), "combined")) << stranger.pid();
  // The pid on file is alive, but the start value beside it is not the stranger's, so the two
  // files together do not identify this process.
  std::ofstream(orch::pid_file(app.path(), "combined").string() + ".start") << "1";

  TraySupervisor supervisor(app.path(), app.config());
  EXPECT_FALSE(supervisor.discover_live());
  // The throw shows that a start was attempted: had the stranger been adopted, tick would have
  // returned an ok status instead.
  EXPECT_THROW(supervisor.tick(0), StartFailed);
  supervisor.stop_all();
  EXPECT_TRUE(pm::process_alive(stranger.pid()));
}

// A failed start must surface as StartFailed with the path of the error log in its text, and leave
// nothing owned.
TEST(TraySupervisor, ReportsACombinedServiceThatDiesAtOnce) {
  auto env = quiet_probes();
  ScriptApp app;
  app.make_failing();
  TraySupervisor supervisor(app.path(), app.config());
  try {
    supervisor.tick(0);
    FAIL() << "expected StartFailed";
  } catch (const StartFailed& e) {
    EXPECT_NE(std::string(e.what()).find("combined service did not stay up (see "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("combined.err.log"), std::string::npos);
  }
  EXPECT_FALSE(supervisor.owned());
  // Nothing changed, so the next step tries again at once.
  EXPECT_THROW(supervisor.tick(0.1), StartFailed);
  // A direct start reports the failure the same way as a tick does.
  EXPECT_THROW(supervisor.start(), StartFailed);
}

}  // namespace
}  // namespace brevane::tray
