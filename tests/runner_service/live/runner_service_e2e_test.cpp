// The runner's settings, guards and lifetime through the real runtime: one
// service per test, since each needs its own environment.
#include "runner_service/live/launched_runner.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace runner_service::testing {
namespace {

using brevane::net::HttpClient;
using namespace std::chrono_literals;

// Launches runner processes with differing settings and watches them from outside: over HTTP,
// through their event logs and discovery entries, and through /proc, which ties the tests to
// Linux. The usual path is to launch, wait for the URL, start a run on a helper thread and
// meanwhile find, kill or stop its processes. LONG_RUN keeps a worker busy until its time limit or
// a signal ends it. Other tests write a faults file in order to slow or hang the simulator. Helper
// threads are joined before their results are judged.
const char* const LONG_RUN = "def run(app):\n    n = 0\n    while n < 10**9:\n        n += 1\n";

// Reads to the end of the stream instead of asking for a size, because files in /proc report size
// 0. NUL bytes, which separate the entries of cmdline and environ, are kept. A file that cannot be
// opened gives an empty string, which callers treat as no match.
std::string read_binary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The environment of a worker child of `parent`, once one runs.
std::optional<std::string> worker_environment(pid_t parent, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // /proc also holds entries that are no processes. They have no readable stat file of this
    // form, so the extraction below fails and they are skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state;
      long ppid = 0;
      // The fourth field of stat is the parent: "4711 (python3) S 4700" belongs to a child of
      // 4700.
      if (!(stat >> pid >> comm >> state >> ppid) || ppid != parent) continue;
      if (read_binary(entry.path() / "cmdline").find("runner_service.worker_child") == std::string::npos) continue;
      std::string text = read_binary(entry.path() / "environ");
      // An empty text can mean that the process ended between the two reads, so the search goes on
      // until the deadline.
      if (!text.empty()) return text;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RunnerService, TokensAndTheWorkerEnvironment) {
  // All three secrets are put in the service's own environment, so their absence from the worker's
  // shows that they were taken out on the way.
  LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_TOKEN", "tok"}, {"ZURAZA_ADMIN_TOKEN", "adm"},
                                          {"ZURAZA_API_KEY", "key"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service);
  auto refused = http.post_json(url + "/v1/run", {{"code", "def run(app): pass"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"]["message"], "invalid or missing X-Runner-Token");
  EXPECT_TRUE(http.get(url + "/healthz").json()["auth_required"]);
  // The runner token does not open the admin routes.
  EXPECT_EQ(http.get(url + "/v1/admin/state", {{"X-Runner-Token", "tok"}}).status, 401);

  // The run needs a thread of its own because the worker's environment can be read only while the
  // worker lives, here about 2 s.
  std::thread run([&] {
    HttpClient h({.timeout_s = 60});
    h.post_json(url + "/v1/run", {{"code", LONG_RUN}, {"timeout_s", 2}}, {{"X-Runner-Token", "tok"}});
  });
  const auto environment = worker_environment(service.pid(), 10s);
  // Joined before the assertion below, which may leave the test: destroying a joinable std::thread
  // ends the whole test program.
  run.join();
  ASSERT_TRUE(environment.has_value());
  // Finding a variable that must be there shows that a real environment was read, which gives the
  // absence checks below their meaning.
  EXPECT_NE(environment->find("ZURAZA_APP_DIR="), std::string::npos);
  for (const char* secret : {"ZURAZA_RUNNER_TOKEN=", "ZURAZA_ADMIN_TOKEN=", "ZURAZA_API_KEY="}) {
    EXPECT_EQ(environment->find(secret), std::string::npos) << secret;
  }
  // Events record whether a token is required, never the token.
  const auto events = service.events("runner");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["auth_required"]);
  // The closing quote makes this match a JSON string that ends in the token, and not words such as
  // "token".
  EXPECT_EQ(read_all_file(service.event_log("runner")).find("tok\""), std::string::npos);
}

TEST(RunnerService, CrashLoopGuardTripsAndClearGencacheClearsIt) {
  // With a threshold of 2, the first killed run leaves the service working and the second one
  // trips the guard.
  LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_CRASH_LOOP_MAX", "2"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service);
  // A text naming a crash is no crash; a worker killed from outside is one.
  const ordered_json text = {{"code", "def run(app):\n    return int('worker died: returncode=1')\n"}};
  // int() quotes its argument in the ValueError, so the message holds the words of a worker death
  // although the worker is fine. Neither of these two runs may count towards the threshold.
  EXPECT_EQ(run_script(http, url, text)["status"], "exec_error");
  EXPECT_EQ(run_script(http, url, text)["worker_restarted"], false);
  // The killer has to start first, because run_script blocks until the answer comes. The count is
  // 1 for the script's worker alone and 2 when the runner's canary run must die as well.
  auto killed_run = [&](int workers) {
    std::thread killer([&] { kill_workers(service.app_dir(), workers, 10s); });
    ordered_json r = run_script(http, url, {{"code", LONG_RUN}, {"timeout_s", 20}});
    killer.join();
    return r;
  };
  EXPECT_EQ(killed_run(1)["exception_type"], "runner_service.WorkerDied");
  // The second crash reaches the threshold: the runner's own canary run, slow
  // to attach now, is killed too.
  const auto faults = com::endpoint_for(service.app_dir()).faults_file;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the run starts. The 5 s delay gives the killer time to catch the canary.
  std::ofstream(faults) << R"({"attach_delay_s": 5})";
  EXPECT_EQ(killed_run(2)["worker_restarted"], true);
  fs::remove(faults);
  auto degraded = http.post_json(url + "/v1/run", text);
  EXPECT_EQ(degraded.status, 503);
  // In this answer "error" is a plain string, while the refusals checked elsewhere hold an object
  // with a message there.
  EXPECT_EQ(degraded.json()["error"], "service_degraded");
  EXPECT_EQ(degraded.json()["reason"], "worker_crash_loop");
  // One worker was killed in the first run and two in the second, which makes three entries; the
  // ValueErrors are not among them.
  EXPECT_EQ(degraded.json()["last_errors"].size(), 3u);
  EXPECT_NE(degraded.json()["message"].get<std::string>().find("POST /v1/admin/clear_gencache"), std::string::npos);
  EXPECT_EQ(http.get(url + "/healthz").json()["degraded_reason"], "worker_crash_loop");
  ordered_json cleared =
      http.post_json(url + "/v1/admin/clear_gencache", ordered_json::object(), service.admin_header()).json();
  EXPECT_TRUE(cleared["ok"]);
  EXPECT_TRUE(cleared["path"].is_string());
  EXPECT_TRUE(http.get(url + "/healthz").json()["degraded_reason"].is_null());
  // Clearing has to restore real runs, not just the health field.
  EXPECT_EQ(run_script(http, url, {{"code", "def run(app):\n    return 1\n"}})["status"], "pass");
}

TEST(RunnerService, AHungApplicationBoundsTheAnswerAndDurationTellsTheTruth) {
  // The runner's own limits are the defaults (attach 20 s, calls 30 s).
  LaunchedRunner service(runner_options());
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 120});
  // The runner is seen healthy before the fault is written, so the hang is the one thing that
  // differs afterwards.
  ASSERT_TRUE(http.get(url + "/healthz").json()["ok"]);
  const auto endpoint = com::endpoint_for(service.app_dir());
  // A hang of 60 s outlasts each limit in play, so an answer that comes in time was cut short by a
  // limit and not by the end of the hang.
  std::ofstream(endpoint.faults_file) << R"({"hang_s": 60})";
  auto started = std::chrono::steady_clock::now();
  const ordered_json run = run_script(http, url, {{"code", "def run(app):\n    return app.Documents.Count\n"}, {"timeout_s", 3}});
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run["status"], "timeout") << run.dump();
  // The run's 3 s limit plus 4 s of slack. The sum of 7 s is well below the 20 s and 30 s
  // defaults, so waiting for either of those would fail here.
  EXPECT_LT(elapsed_ms, 3000 + 4000);
  // The reported duration must agree with the time measured by the client to within half a second,
  // hang included.
  EXPECT_NEAR(run["duration_ms"].get<double>(), elapsed_ms, 500);
  started = std::chrono::steady_clock::now();
  // Each read gives up at the probe's limit: the answer comes, without a name.
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_TRUE(health["application_name"].is_null()) << health.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  std::ofstream(endpoint.faults_file) << "{}";
}

// The process ids whose working folder lies in a job folder of `app_dir`.
std::vector<pid_t> workers_of(const fs::path& app_dir) {
  // The cwd links in /proc hold resolved paths, so app_dir is made canonical first; a symbolic
  // link in it would otherwise prevent each match. The prefix ends in "job_" and so covers any job
  // folder.
  const std::string jobs = (fs::canonical(app_dir) / ".tmp" / "jobs" / "job_").string();
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // The error_code overload keeps the scan going over processes that end meanwhile, links that
    // may not be read and entries without a cwd.
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", error).string();
    // /proc/self has a cwd link too, but it names this test's own folder, so std::stoi is reached
    // only for numeric names.
    if (!error && cwd.rfind(jobs, 0) == 0) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

TEST(RunnerService, AKilledServiceLeavesNoWorkerAndItsJobGoesAtTheNextStart) {
  // Held by pointer and released at the very end, since the second service reuses this one's
  // application folder.
  auto first = std::make_unique<LaunchedRunner>(runner_options());
  const std::string url = first->wait_for_url();
  const fs::path app_dir = first->app_dir();
  // The URL and the token are copied into the thread, with the token read before the thread
  // starts, so the thread never touches the service object while it is being killed. The run's
  // limit of 60 s is far off, so it is the kill that ends the request.
  std::thread run([url, token = published_token(*first, "runner")] {
    RunnerHttp h(token, {.timeout_s = 30});
    // An exception leaving a thread function would terminate the test program, and the broken
    // connection is expected here.
    try {
      h.post_json(url + "/v1/run", {{"code", LONG_RUN}, {"timeout_s", 60}});
    } catch (const std::exception&) {
      // the service is killed under it
    }
  });
  std::vector<pid_t> workers;
  // Waits about 5 s at most (500 times 10 ms) for the worker to enter its job folder.
  for (int i = 0; i < 500 && workers.empty(); ++i) {
    workers = workers_of(app_dir);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(workers.empty());
  ::kill(first->pid(), SIGKILL);
  first->wait_for_exit(5s);
  run.join();
  // The worker dies with its service.
  for (int i = 0; i < 300 && !workers_of(app_dir).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(workers_of(app_dir).empty());
  // A job folder left behind (the service had no chance to remove it) goes at the next start.
  const fs::path left = app_dir / ".tmp" / "jobs" / "job_left";
  // The folder is made by hand, so the check does not depend on what the killed service happened
  // to leave.
  fs::create_directories(left);
  LaunchedService::Options again = runner_options();
  // The same application folder is what lets the second service find the old job.
  again.app_dir = app_dir;
  LaunchedRunner second(again);
  // The discovery file may still name the killed service: wait for the start-up itself.
  for (int i = 0; i < 500 && fs::exists(left); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(left));
  first.reset();
}

// Returns 0 when the process is already gone, which can never equal the pid of a service.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  pid_t parent = 0;
  stat >> id >> comm >> state >> parent;
  return parent;
}

TEST(RunnerService, RunsStartFromAPreparedWorkerOrColdWhenSwitchedOff) {
  for (const char* warm : {"1", "0"}) {
    SCOPED_TRACE(warm);
    // The setting is read from the environment, so each value needs a process of its own.
    LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_WARM_WORKER", warm}}));
    const std::string url = service.wait_for_url();
    RunnerHttp http(service, {.timeout_s = 30});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_script(http, url, {{"code", "def run(app):\n    return 1\n"}})["status"], "pass");
    std::thread run([&] { run_script(http, url, {{"code", LONG_RUN}, {"timeout_s", 2}}); });
    std::vector<pid_t> workers;
    for (int i = 0; i < 500 && workers.empty(); ++i) {
      workers = workers_of(service.app_dir());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(workers.size(), 1u);
    // Read while the run still lasts; once the worker has ended, its parent can no longer be
    // looked up.
    const pid_t parent = parent_of(workers[0]);
    run.join();
    if (std::string(warm) == "1") {
      // With a prepared worker there are three levels: the service, the prepared worker, and the
      // child it forks for the run. The run's parent is therefore not the service, but its
      // grandparent is.
      EXPECT_NE(parent, service.pid());
      EXPECT_EQ(parent_of(parent), service.pid());
      EXPECT_NE(read_binary("/proc/" + std::to_string(parent) + "/cmdline").find("--serve-fd"), std::string::npos);
      // A prepared worker that died: the next run starts cold, the one after from a new prepared worker.
      ::kill(parent, SIGKILL);
      // Three runs cover both the cold start right after the kill and the return to a prepared
      // worker. All of them must pass.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(run_script(http, url, {{"code", "def run(app):\n    return 2\n"}})["status"], "pass");
    } else {
      // Without a prepared worker the service starts the run's process directly.
      EXPECT_EQ(parent, service.pid());
    }
  }
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // The digit test comes first because std::stoi would throw on names such as "self". A process
    // that ends during the scan gets parent 0 and is left out.
    if (name.find_first_not_of("0123456789") == std::string::npos && parent_of(std::stoi(name)) == parent) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The prepared worker of `service` (its child started with "--serve-fd"), when one runs.
std::optional<pid_t> prepared_worker_of(pid_t service) {
  for (const pid_t worker : children_of(service)) {
    // Workers started cold are children of the service too, so the command line has to tell them
    // apart.
    if (read_binary("/proc/" + std::to_string(worker) + "/cmdline").find("--serve-fd") != std::string::npos) return worker;
  }
  return std::nullopt;
}

// Once a run is answered, the prepared worker forks the next run's child,
// which waits outside every job folder with the service's own user.
TEST(RunnerService, BetweenRunsTheNextChildWaitsHoldingNothingOfARun) {
  LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_WARM_WORKER", "1"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 30});
  // The second round shows that a new child is forked after a run has used up the one before.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(run_script(http, url, {{"code", "def run(app):\n    return 1\n"}})["status"], "pass");
    std::vector<pid_t> waiting;
    for (int i = 0; i < 500 && waiting.empty(); ++i) {
      // Both steps may come up empty at first: the prepared worker may not run yet, or may not
      // have forked its next child.
      if (const auto worker = prepared_worker_of(service.pid())) waiting = children_of(*worker);
      if (waiting.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(waiting.size(), 1u);
    struct stat own {}, child {};
    // The owner of a /proc/<pid> folder is the user the process runs as, so two stat calls are
    // enough to compare the users.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(service.pid())).c_str(), &own), 0);
    ASSERT_EQ(::stat(("/proc/" + std::to_string(waiting[0])).c_str(), &child), 0);
    EXPECT_EQ(child.st_uid, own.st_uid);
    // No process has its working folder in a job folder, so the waiting child holds none of the
    // finished run.
    EXPECT_TRUE(workers_of(service.app_dir()).empty());
  }
}

// The prepared worker of `service` once it is ready (its next child forked
// and waiting), or nothing.
std::optional<pid_t> ready_prepared_worker(pid_t service, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The worker's existence is not enough: it is taken as ready only once it has a child.
    if (const auto worker = prepared_worker_of(service); worker && !children_of(*worker).empty()) {
      // It says it is ready right after forking that child.
      std::this_thread::sleep_for(200ms);
      return worker;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Signal 0 only tests for existence. A zombie still exists, so this is true only after the process
// has been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// A prepared worker that stops answering (stopped before a run, or while its
// child runs) costs no run its time limit: the run starts cold or ends on
// time, the answer says what happened, and the worker is replaced.
TEST(RunnerService, AStoppedPreparedWorkerCostsNoRunItsTimeLimit) {
  LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_WARM_WORKER", "1"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 60});
  const char* const quick = "def run(app):\n    return app.Documents.Count\n";
  struct Case {
    // Chooses when the worker is stopped: before the request is sent, or once the run's child is
    // in its job folder.
    bool during_run;
    int timeout_s;
    const char* code;
    const char* status;
  };
  // The quick script must pass although its worker is silent, which takes a cold start within the
  // limit. The short and the long limit show that the wait for the silent worker fits into both.
  const Case cases[] = {
      {false, 2, quick, "pass"}, {false, 10, quick, "pass"}, {false, 2, LONG_RUN, "timeout"},
      {false, 10, LONG_RUN, "timeout"}, {true, 2, LONG_RUN, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.during_run ? "stopped during a run of " : "stopped before a run of ") + c.code +
                 " with timeout_s " + std::to_string(c.timeout_s));
    // Looked up anew for each case, because the case before cost the service its prepared worker.
    const auto worker = ready_prepared_worker(service.pid(), 30s);
    ASSERT_TRUE(worker.has_value());
    // SIGSTOP cannot be caught, and it leaves the process alive with its descriptors open. The
    // service therefore sees silence instead of the end of the connection that a kill would give.
    if (!c.during_run) ::kill(*worker, SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    std::thread stopper;
    if (c.during_run) {
      stopper = std::thread([&] {
        for (int i = 0; i < 500 && workers_of(service.app_dir()).empty(); ++i) std::this_thread::sleep_for(10ms);
        ::kill(*worker, SIGSTOP);
      });
    }
    const ordered_json answer = run_script(http, url, {{"code", c.code}, {"timeout_s", c.timeout_s}});
    // Taken before the join, so the stopper thread's own time is not counted.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    // Two seconds of slack over the limit: a run with timeout_s 10 has to be answered within 12 s,
    // stopped worker or not.
    EXPECT_LT(elapsed, std::chrono::seconds(c.timeout_s) + 2s);
    if (std::string(c.status) == "timeout") {
      EXPECT_EQ(answer["message"], "timeout after " + std::to_string(c.timeout_s) + "s");
      // True: the run did last its time limit.
      EXPECT_GE(answer["duration_ms"].get<double>(), c.timeout_s * 1000.0 - 100) << answer.dump();
    }
    // Only when the worker was stopped beforehand did the service wait in vain for it to take the
    // run, so only then must the answer say so.
    if (!c.during_run && std::string(c.status) == "timeout") {
      EXPECT_NE(answer.value("traceback_tail", "").find("the prepared worker did not answer within"),
                std::string::npos) << answer.dump();
    }
    // By the time of the answer the stopped worker must have been killed and reaped, not left
    // frozen beside its replacement.
    EXPECT_TRUE(gone(*worker));
  }
  // A new prepared worker serves the runs after them.
  ASSERT_TRUE(ready_prepared_worker(service.pid(), 30s).has_value());
  EXPECT_EQ(run_script(http, url, {{"code", quick}})["status"], "pass");
}

TEST(RunnerService, TheSimulatorModelsTheKnowledgeBaseOfZurazaKb) {
  LaunchedService::Options options = runner_options({{"ZURAZA_KB", (fs::path(BREVANE_SOURCE_DIR) / "data").string()}});
  options.with_knowledge_base = false;  // no data/ in the application folder
  LaunchedRunner service(options);
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 60});
  EXPECT_TRUE(http.get(url + "/healthz").json()["zuraza_reachable"]);
  // Counting documents needs a working simulator, so a pass shows that it could load the folder
  // named by ZURAZA_KB.
  const ordered_json run = run_script(http, url, {{"code", "def run(app):\n    return app.Documents.Count\n"}});
  EXPECT_EQ(run["status"], "pass") << run.dump();
}

TEST(RunnerService, ASimulatorThatCannotStartIsReportedAtOnceWithItsOwnError) {
  // Declared before the service, so it is destroyed after it and the folder exists for as long as
  // the process may read it.
  testing_support::TempDir empty_kb;
  LaunchedService::Options options = runner_options({{"ZURAZA_KB", empty_kb.path().string()}});
  options.with_knowledge_base = false;
  LaunchedRunner service(options);
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 60});
  // One clock covers both requests: health within 5 s, and health and run together within 10 s.
  // Waiting out a long attach limit would break these bounds.
  const auto started = std::chrono::steady_clock::now();
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(health["ok"]);
  EXPECT_NE(health["message"].get<std::string>().find("zuraza-simulator: "), std::string::npos) << health.dump();
  const ordered_json run = run_script(http, url, {{"code", "def run(app):\n    return 1\n"}});
  // A run reports the same failure as a COM error that carries the simulator's own message.
  EXPECT_EQ(run["exception_type"], "pywintypes.com_error");
  EXPECT_NE(run["message"].get<std::string>().find("zuraza-simulator: "), std::string::npos) << run.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunnerService, WithoutTheSimulatorThereIsNoComClient) {
  LaunchedRunner service(runner_options({{"ZURAZA_SIMULATOR", "off"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service);
  ordered_json h = http.get(url + "/healthz").json();
  EXPECT_FALSE(h["ok"]);
  EXPECT_FALSE(h["zuraza_reachable"]);
  EXPECT_EQ(h["message"].get<std::string>().rfind("pywin32 missing: ", 0), 0u);
  EXPECT_TRUE(h["application_name"].is_null());
  ordered_json run = run_script(http, url, {{"code", "def run(app):\n    return 1\n"}});
  EXPECT_FALSE(run["ok"]);
  // Without a COM client the run ends as a dead worker and not as a Python error of the script,
  // and no application state can be read afterwards.
  EXPECT_EQ(run["exception_type"], "runner_service.WorkerDied");
  EXPECT_TRUE(run["state_after"].is_null());
  EXPECT_EQ(http.post_json(url + "/v1/setup", ordered_json::object()).status, 503);
}

TEST(RunnerService, IdleExitWaitsForARunInFlight) {
  // The idle limit of 1 s is shorter than the 3 s run, so a timer that ignored running work would
  // end the process in the middle of it.
  LaunchedRunner service(runner_options({{"ZURAZA_IDLE_TIMEOUT", "1"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service);
  ordered_json r = run_script(http, url, {{"code", LONG_RUN}, {"timeout_s", 3}});
  EXPECT_EQ(r["status"], "timeout");  // answered in full, not cut off by the idle exit
  // Once the run is answered the idle exit does happen, with code 0.
  EXPECT_EQ(service.wait_for_exit(20s), 0);
}

TEST(RunnerService, AdminShutdownAnswersThenEndsTheProcess) {
  LaunchedRunner service(runner_options());
  const std::string url = service.wait_for_url();
  RunnerHttp http(service);
  // The refused call must not stop the service; the next call depends on it still running.
  EXPECT_EQ(http.post_json(url + "/v1/admin/shutdown", ordered_json::object()).status, 401);
  EXPECT_TRUE(http.post_json(url + "/v1/admin/shutdown", ordered_json::object(), service.admin_header()).json()["ok"]);
  EXPECT_EQ(service.wait_for_exit(20s), 0);
  // The port is closed by now, so the client throws instead of returning a status.
  EXPECT_THROW(http.get(url + "/healthz"), brevane::net::HttpClientError);
}

TEST(RunnerService, RefusesANonLoopbackHostWithoutAToken) {
  LaunchedRunner service(runner_options({}, {"runner", "--host", "0.0.0.0", "--port", "0"}));
  // The test waits for the exit and not for a URL, because this service refuses to start and
  // publishes no entry.
  EXPECT_EQ(service.wait_for_exit(20s), 1);
  EXPECT_NE(service.stderr_text().find("ZURAZA_RUNNER_TOKEN"), std::string::npos);
  EXPECT_FALSE(service.services().contains("runner"));
}

TEST(CombinedServer, MountsBothServicesAndPublishesThreeEntries) {
  // The last argument names the discovery entry whose URL is waited for; the two mounted services
  // have entries of their own under that base.
  LaunchedRunner service(runner_options({}, {"combined", "--port", "0"}, "combined"));
  const std::string base = service.wait_for_url();
  const ordered_json entries = service.services();
  EXPECT_EQ(entries["context"]["url"], base + "/ctx");
  EXPECT_EQ(entries["runner"]["url"], base + "/run");
  EXPECT_EQ(entries["runner"]["mode"], "combined");
  EXPECT_FALSE(entries["combined"].contains("mode"));
  RunnerHttp http(service);
  auto own = http.get(base + "/healthz");
  // The whole body is compared as text, so key order and spacing count as well.
  EXPECT_EQ(own.body, R"({"ok":true,"version":"v1","mode":"combined","context_mount":"/ctx","runner_mount":"/run"})");
  EXPECT_FALSE(own.headers.get("X-Request-ID").has_value());
  EXPECT_EQ(http.get(base + "/ctx/healthz").json()["version"], "v1");
  EXPECT_TRUE(http.get(base + "/run/healthz").json().contains("zuraza_reachable"));
  EXPECT_EQ(run_script(http, base + "/run", {{"code", "def run(app):\n    return 3\n"}})["status"], "pass");
  // The runner's routes exist only below its mount, not at the root.
  EXPECT_EQ(http.get(base + "/v1/run").status, 404);
  // Events record the full path: the mount /run followed by the route /v1/run.
  EXPECT_EQ(service.events("runner").back()["endpoint"], "/run/v1/run");
}

TEST(CombinedServer, EitherIdleExitWaitsWhileTheOtherServiceIsBusy) {
  // Both services share this 1 s idle limit and one process, so the context service's timer could
  // end a run that belongs to the runner.
  LaunchedRunner service(runner_options({{"ZURAZA_IDLE_TIMEOUT", "1"}}, {"combined", "--port", "0"}, "combined"));
  const std::string base = service.wait_for_url();
  RunnerHttp http(service);
  // The context service sees no request at all while the run takes three seconds.
  ordered_json r = run_script(http, base + "/run", {{"code", LONG_RUN}, {"timeout_s", 3}});
  EXPECT_EQ(r["status"], "timeout");
  // With both services idle the process must still end by itself.
  EXPECT_EQ(service.wait_for_exit(20s), 0);
}

}  // namespace
}  // namespace runner_service::testing
