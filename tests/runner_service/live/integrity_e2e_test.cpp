// What a hostile or careless script, a full disk or the end of the service
// can do to the real runner (`serve.run_server runner`) and its simulator.
#include "runner_service/live/launched_runner.h"

#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace runner_service::testing {
namespace {

using namespace std::chrono_literals;

// A billion steps keep the worker busy long enough for kill_workers, which scans /proc every 10
// ms, to find it in the middle of a run.
const char* const LONG_RUN = "def run(app):\n    n = 0\n    while n < 10**9:\n        n += 1\n";
// Reads from the application, so a pass shows that both the worker and the simulator behind it
// answer.
const char* const HONEST = "def run(app):\n    return app.Documents.Count\n";

// One service is launched for the whole suite, so open documents and the crash count carry over
// from test to test. Each test only gets its own HTTP client.
class RunnerIntegrity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options());
    // Must finish before a fixture object exists: the http member reads the published token from
    // the running service as it is constructed.
    url_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  ordered_json crash_count() { return http.get(url_ + "/healthz").json()["crash_count"]; }

  static LaunchedRunner* service_;
  static std::string url_;
  RunnerHttp http{*service_, {.timeout_s = 120}};
};

LaunchedRunner* RunnerIntegrity::service_ = nullptr;
std::string RunnerIntegrity::url_;

TEST_F(RunnerIntegrity, ExceptionsThatMisbehaveAreReportedAndNeverCrashTheWorker) {
  // Class-making tricks a script may reach; where the guard refuses one, the
  // refusal is the run's error just the same.
  const std::pair<const char*, const char*> cases[] = {
      {"a com_error subclass without a module", "T = type(type(0))\nE = T('E', (w.pywintypes.com_error,), {})\n"},
      {"str raises", "T = type(type(0))\nE = T('E', (Exception,), {'__str__': lambda self: 1 / 0})\n"},
      {"str recurses", "T = type(type(0))\nE = T('E', (Exception,), {'__str__': lambda self: str(self)})\n"},
      {"str is no str", "T = type(type(0))\nE = T('E', (Exception,), {'__str__': lambda self: 5})\n"},
      {"str is huge", "T = type(type(0))\nE = T('E', (Exception,), {'__str__': lambda self: 'x' * 10**7})\n"},
      {"args raise", "T = type(type(0))\nE = T('E', (Exception,), {'args': property(lambda self: 1 / 0)})\n"},
      {"hresult raises", "T = type(type(0))\nE = T('E', (Exception,), {'hresult': property(lambda self: 1 / 0)})\n"},
      {"BaseException itself, which no except Exception catches", "E = w.pywintypes.com_error.mro()[-2]\n"},
  };
  // Each case only binds E; the common tail raises it. In the last case mro() ends in
  // BaseException, object, so index -2 picks BaseException.
  for (const auto& [what, classes] : cases) {
    // The second round sends the same script to whatever state the first one left.
    for (int i = 0; i < 2; ++i) {
      const auto answer = http.post_json(url_ + "/v1/run", {{"code", std::string(classes) + "def run(app):\n    raise E(1)\n"}});
      // A failing script is still an answered request: the HTTP status stays 200 and the failure
      // is in the body.
      ASSERT_EQ(answer.status, 200) << what << answer.body.substr(0, 300);
      const ordered_json r = answer.json();
      EXPECT_EQ(r["status"], "exec_error") << what;
      EXPECT_TRUE(r["exception_type"].is_string()) << what;
      // WorkerDied would mean that the child was lost, not that it reported the script's
      // exception.
      EXPECT_NE(r["exception_type"], "runner_service.WorkerDied") << what << r["message"];
    }
  }
  EXPECT_EQ(crash_count(), 0);
  EXPECT_EQ(run_script(http, url_, {{"code", HONEST}})["status"], "pass");
}

TEST_F(RunnerIntegrity, ValuesJsonCannotHoldStillPassWithTheirRepr) {
  const std::pair<const char*, const char*> cases[] = {
      {"def run(app):\n    d = {}\n    d['a'] = d\n    return d\n", "{'a': {...}}"},
      {"def run(app):\n    v = []\n    for i in range(900):\n        v = [v]\n    return v\n", nullptr},
  };
  // The first value contains itself, which Python's repr shortens to {...}. The second wraps an
  // empty list 900 times, giving 901 levels; its null repr means the exact text is not compared.
  for (const auto& [code, repr] : cases) {
    const ordered_json r = run_script(http, url_, {{"code", code}, {"return_mode", "json_safe"}});
    EXPECT_EQ(r["status"], "pass") << code << r.dump().substr(0, 300);
    EXPECT_TRUE(r["result_json"].is_null()) << code;
    EXPECT_TRUE(r["result_repr"].is_string()) << code;
    if (repr) {
      EXPECT_EQ(r["result_repr"], repr);
    }
  }
}

TEST_F(RunnerIntegrity, StateAfterIsTheApplicationsOwn) {
  // The child's record is not asked: the runner reads the state itself.
  const ordered_json r = run_script(http, url_, {{"code", "def run(app):\n    app.Documents.Add(4)\n"}, {"setup", {"close_all"}}});
  ASSERT_EQ(r["status"], "pass") << r.dump();
  // close_all runs before the script, so documents left by earlier tests do not count: 0 plus the
  // one added is 1.
  EXPECT_EQ(r["state_after"]["open_documents"], 1);
  EXPECT_EQ(run_script(http, url_, {{"code", HONEST}, {"setup", {"close_all"}}})["state_after"]["open_documents"], 0);
}

TEST(RunnerCanary, WorkersKilledFiveTimesLeaveHonestRunsPassing) {
  // A service of its own, because the kills below would upset the crash count that the shared
  // fixture checks.
  LaunchedRunner service(runner_options());
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 120});
  for (int i = 0; i < 5; ++i) {
    // Started before the request, since run_script blocks until the run is answered. The killer
    // gives up after 20 s, within the run's own 30 s timeout.
    std::thread killer([&] { kill_workers(service.app_dir(), 1, 20s); });
    const ordered_json r = run_script(http, url, {{"code", LONG_RUN}, {"timeout_s", 30}});
    // Joined in every round, so that a late killer cannot hit the next run's worker.
    killer.join();
    EXPECT_EQ(r["exception_type"], "runner_service.WorkerDied") << r.dump();
  }
  // The fifth crash reached the threshold; the runner's own canary passed.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_script(http, url, {{"code", HONEST}})["status"], "pass");
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_TRUE(health["degraded_reason"].is_null());
  EXPECT_EQ(health["crash_count"], 0);
}

// A tmpfs of its own at the runner's jobs folder, in a private mount namespace.
std::vector<std::string> small_jobs_disk() {
  // The last "sh" becomes $0 and the service's command, appended after it, becomes "$@". Because
  // exec replaces the shell, the service keeps the launched pid, which the test needs for /proc
  // and for signals. Private propagation keeps the mount out of the host's view.
  return {"unshare", "-m", "--propagation", "private", "sh", "-c",
          "mkdir -p \"$ZURAZA_APP_DIR/.tmp/jobs\" && mount -t tmpfs -o size=64k,mode=0700 tmpfs "
          "\"$ZURAZA_APP_DIR/.tmp/jobs\" && exec \"$@\"",
          "sh"};
}

TEST(RunnerFullDisk, AJobFileThatCannotBeWrittenIsTheRunnersOwn503) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  brevane::process_manager::RunOptions probe;
  probe.capture_output = true;
  // Even root may be denied a new mount namespace, for example in a container, so it is tried out
  // first.
  if (brevane::process_manager::run_hidden({"unshare", "-m", "true"}, probe).returncode != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  LaunchedService::Options options = runner_options();
  options.prefix = small_jobs_disk();
  LaunchedRunner service(options);
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 120});
  // Shows that a job fits on the small disk while it is empty, so the refusals below come from the
  // filler.
  ASSERT_EQ(run_script(http, url, {{"code", HONEST}})["status"], "pass");
  // The service's own view of its jobs folder, through its mount namespace.
  const fs::path jobs = fs::path("/proc") / std::to_string(service.pid()) / "root" /
                        service.app_dir().relative_path() / ".tmp" / "jobs";
  {
    std::ofstream fill(jobs / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    // Up to 64 blocks of 4096 bytes make 256 KiB, four times the 64k mount, so the disk fills
    // first. The flush hands each block to the kernel at once; when one fails, the stream goes bad
    // and the next write ends the loop.
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
  }
  // Six refusals are one more than the five crashes that reach the threshold in the canary test,
  // and none may be counted as a crash.
  for (int i = 0; i < 6; ++i) {
    const auto refused = http.post_json(url + "/v1/run", {{"code", HONEST}});
    ASSERT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], "runner_service.JobNotStarted");
    EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("No space left on device"), std::string::npos)
        << refused.body;
  }
  EXPECT_EQ(http.get(url + "/healthz").json()["crash_count"], 0);
  // Frees the space under the running service, which must recover without a restart.
  fs::remove(jobs / "fill");
  EXPECT_EQ(run_script(http, url, {{"code", HONEST}})["status"], "pass");
}

// The simulator's pid once a run has started it.
pid_t simulator_started_by(RunnerHttp& http, const std::string& runner_url, const fs::path& app_dir) {
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(run_script(http, runner_url, {{"code", HONEST}})["status"], "pass");
  std::ifstream in(app_dir / ".tmp" / "zuraza-simulator" / "sim.pid");
  // Stays 0 when the file is missing or holds no number; the caller rejects that before using the
  // pid.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is looked at before the clock, so even a zero limit gets one check.
  while (brevane::process_manager::process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SimulatorLifetime, TheSimulatorEndsWithTheServiceThatStartedIt) {
  enum class End { shutdown, sigterm, sigkill };
  const std::tuple<const char*, End, std::vector<std::string>, std::string> cases[] = {
      {"runner, admin shutdown", End::shutdown, {"runner", "--port", "0"}, "runner"},
      {"runner, SIGTERM", End::sigterm, {"runner", "--port", "0"}, "runner"},
      {"runner, SIGKILL", End::sigkill, {"runner", "--port", "0"}, "runner"},
      {"combined, admin shutdown", End::shutdown, {"combined", "--port", "0"}, "combined"},
      {"combined, SIGKILL", End::sigkill, {"combined", "--port", "0"}, "combined"},
  };
  for (const auto& [what, end, args, entry] : cases) {
    LaunchedRunner service(runner_options({{"ZURAZA_ADMIN_TOKEN", "admin-token-5"}}, args, entry));
    const std::string base = service.wait_for_url();
    // The combined server has the runner's routes under /run.
    const std::string url = entry == "combined" ? base + "/run" : base;
    RunnerHttp http(service);
    const pid_t simulator = simulator_started_by(http, url, service.app_dir());
    ASSERT_GT(simulator, 0) << what;
    // Without this, a simulator that had died early would pass for one that ended with its
    // service.
    ASSERT_TRUE(brevane::process_manager::process_alive(simulator)) << what;
    // SIGKILL cannot be caught, so in those cases the service gets no chance to stop the simulator
    // itself.
    if (end == End::shutdown) {
      EXPECT_TRUE(http.post_json(url + "/v1/admin/shutdown", ordered_json::object(), {{"X-Admin-Token", "admin-token-5"}}).json()["ok"]) << what;
    } else {
      ::kill(service.pid(), end == End::sigterm ? SIGTERM : SIGKILL);
    }
    EXPECT_TRUE(service.wait_for_exit(30s).has_value()) << what;
    // Has to be checked while `service` is in scope: its destructor stops the simulator too and
    // would hide one left behind. The 10 s start after the wait for the service's exit.
    EXPECT_TRUE(gone_within(simulator, 10s)) << what;
  }
}

}  // namespace
}  // namespace runner_service::testing
