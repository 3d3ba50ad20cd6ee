// Bring-up and tear-down of the real services in an application folder of
// the test's own, and the health wait against scripted peers.
#include "brevane/orchestration/bring_up.h"

#include "brevane/discovery/discovery.h"
#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/orchestration/service_folder.h"
#include "brevane/process/liveness.h"
#include "testing/env_guard.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace brevane::orchestration {
namespace {

using testing_support::ServiceFolder;
using testing_support::TempDir;

// Follows one service through a first start, a second start that must change nothing, and a stop.
// The pid file calls it "hosted" while services.json lists it as "context", so both names are
// checked.
TEST(BringUp, ContextServiceUpOnceThenDown) {
  ServiceFolder app;
  std::ostringstream out;
  const int code = up(app.config(), {.start_runner = false}, out);
  EXPECT_EQ(code, 0) << out.str();
  EXPECT_NE(out.str().find("==> BREVANE up  (app_dir=" + fs::canonical(app.path()).string() + ")"), std::string::npos);
  EXPECT_NE(out.str().find("    ready: Context service"), std::string::npos) << out.str();
  const auto pid = running_pid(app.path(), "hosted");
  ASSERT_TRUE(pid);
  // Must be read while the process is alive; after the stop it is the only way to tell this
  // process from a later one with the same pid.
  const auto started = brevane::process_manager::process_start_time(*pid);
  const auto services = brevane::discovery::read_services(app.path());
  ASSERT_TRUE(services.contains("context"));

  std::ostringstream again;
  // The same pid afterwards proves that the running service was kept. Quiet drops the "==>"
  // headings but still prints the status rows, and no colour codes may reach a plain stream.
  up(app.config(), {.start_runner = false, .wait = false, .quiet = true}, again);
  EXPECT_EQ(running_pid(app.path(), "hosted"), pid);
  EXPECT_EQ(again.str().find("==>"), std::string::npos);
  EXPECT_NE(again.str().find("OK    Context service"), std::string::npos) << again.str();
  EXPECT_EQ(again.str().find("\x1b["), std::string::npos);

  std::ostringstream stopped;
  EXPECT_EQ(down(app.config(), std::nullopt, stopped), 0);
  EXPECT_NE(stopped.str().find("hosted: stopped pid=" + std::to_string(*pid)), std::string::npos) << stopped.str();
  // The embed service was never started; stopping it is reported but does not spoil the exit code
  // 0.
  EXPECT_NE(stopped.str().find("embed: not running"), std::string::npos);
  // Reaped at once, its pid may already be another process's: the start time tells them apart.
  EXPECT_FALSE(brevane::process_manager::process_alive(*pid) &&
               brevane::process_manager::process_start_time(*pid) == started);
  EXPECT_FALSE(fs::exists(pid_file(app.path(), "hosted")));
  // A stop has to clear the pid file and the published entry, or later calls would find a service
  // that is gone.
  EXPECT_FALSE(brevane::discovery::read_services(app.path()).contains("context"));
}

TEST(BringUp, AppFolderResolution) {
  TempDir empty;
  testing_support::EnvGuard env({{"ZURAZA_APP_DIR", std::nullopt}, {"BREVANE_HOME", std::nullopt}});
  brevane::config::Config config;
  try {
    // An empty folder holds neither runtime. The message names the folder in canonical form, so
    // the expected text is built from fs::canonical as well.
    resolve_app_dir(config, empty.path().string());
    FAIL() << "expected AppDirNotFound";
  } catch (const AppDirNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "--app-dir " + fs::canonical(empty.path()).string() +
                                         " has neither source runtime (serve/api.py) nor compiled runtime "
                                         "(brevane-runtime/brevane-runtime).");
  }
  ServiceFolder app;
  config.app_dir = app.path().string();
  EXPECT_EQ(resolve_app_dir(config), fs::canonical(app.path()));
  // The configured folder is valid at this point, so the throw shows that a bad explicit folder is
  // not silently replaced by the configured one.
  EXPECT_THROW(resolve_app_dir(config, empty.path().string()), AppDirNotFound);
}

// A context service and a runner that answer /healthz healthy only after
// `healthy_after` requests (never when negative), published in the folder's
// services.json.
class LatePeers {
 public:
  // The route is registered before the server starts. Port 0 lets the system pick a free port, so
  // the url can be built only after start. Both entries share that url and therefore one request
  // counter.
  LatePeers(const fs::path& app_dir, int healthy_after) : healthy_after_(healthy_after), service_(app_dir) {
    app_.get("/healthz", [this](brevane::net::Request&) -> brevane::net::HandlerResult {
      const int seen = ++requests_;
      // The count includes the current request: with healthy_after 4, requests 1 to 4 are answered
      // unhealthy and the fifth is the first healthy one.
      const bool healthy = healthy_after_ >= 0 && seen > healthy_after_;
      return nlohmann::ordered_json{{"ok", healthy}, {"zuraza_reachable", healthy}};
    });
    server_.start("127.0.0.1", 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server_.port());
    brevane::discovery::write_many(app_dir, {{"context", {{"url", url}, {"pid", service_.pid()}}},
                                             {"runner", {{"url", url}, {"pid", service_.pid()}}}});
  }
  int requests() const { return requests_; }

 private:
  int healthy_after_;
  testing_support::FolderServiceStandIn service_;
  // Atomic because the handler may run on a server thread while the test reads the count.
  std::atomic<int> requests_{0};
  brevane::net::App app_{"late", "0"};
  // Declared last: it needs app_ at construction and is destroyed first, before the app and
  // counter its handler uses.
  brevane::net::Server server_{app_};
};

TEST(HealthWait, WaitsForALateServiceAndGivesUpOnOneThatNeverComes) {
  ServiceFolder app;
  {
    // The 30 seconds are only a ceiling; polling every 20 ms ends the wait soon after the fifth
    // request.
    LatePeers late(app.path(), 4);
    std::ostringstream out;
    wait_health(app.path(), {.start_runner = true}, out, false,
                {.timeout_s = 30, .poll = std::chrono::milliseconds(20)});
    EXPECT_NE(out.str().find("    ready: Context service\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("    ready: Local runner\n"), std::string::npos);
    EXPECT_EQ(out.str().find("timed out"), std::string::npos);
  }
  {
    // The block above has ended, so its server is gone, and these peers overwrite its entries in
    // the same folder.
    LatePeers never(app.path(), -1);
    std::ostringstream out;
    wait_health(app.path(), {.start_runner = true}, out, false,
                {.timeout_s = 0.3, .poll = std::chrono::milliseconds(20)});
    EXPECT_NE(out.str().find("    (timed out waiting for full health; showing current status)"), std::string::npos);
    // 0.3 seconds at 20 ms leaves time for about 15 polls; asking for just 4 requests tolerates a
    // slow machine while still proving that it kept trying.
    EXPECT_GE(never.requests(), 4);
    std::ostringstream quiet;
    // Even with an unhealthy peer and no time at all, quiet mode must not print the timeout line.
    wait_health(app.path(), {}, quiet, true, {.timeout_s = 0});
    EXPECT_EQ(quiet.str(), "");
  }
}

TEST(HealthWait, OptionalRowsAndTheExitCode) {
  const std::vector<ComponentStatus> statuses = {{"hosted", "Context service", OK, "x"},
                                                 {"runner", "Local runner", DOWN, "unreachable"},
                                                 {"embed", "Embed / llama.cpp", OK, ""},
                                                 {"retrieval", "Retrieval (hybrid)", DOWN, "http 500"}};
  // Embed and retrieval are optional: a healthy embed row only gains the note, while retrieval
  // goes from DOWN to WARN and keeps its detail after the note.
  const auto annotated = annotate_up_optional(statuses);
  EXPECT_EQ(annotated[0], statuses[0]);
  EXPECT_EQ(annotated[2], (ComponentStatus{"embed", "Embed / llama.cpp", OK, "optional/degraded"}));
  EXPECT_EQ(annotated[3], (ComponentStatus{"retrieval", "Retrieval (hybrid)", WARN, "optional/degraded: http 500"}));
  // The flag decides whether the runner counts. Its DOWN row is ignored with false and gives 2
  // with true; the WARN on retrieval does not raise the code.
  EXPECT_EQ(up_exit_code(annotated, false), 0);
  EXPECT_EQ(up_exit_code(annotated, true), 2);
  // A WARN on the context service gives 1, the step between healthy and down.
  EXPECT_EQ(up_exit_code({{"hosted", "h", WARN, ""}, {"runner", "r", OK, ""}}, true), 1);
}

}  // namespace
}  // namespace brevane::orchestration
