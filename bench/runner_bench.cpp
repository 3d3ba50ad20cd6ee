// The live runner's own cost per run, against the script's own time, each
// beside its reference measured in the same run:
//   BM_SpawnPython               `/usr/bin/python3.11 -S -c pass`, the floor of any new Python process
//   BM_NoopRunOverHttp/warm|cold a run that does nothing, end to end over HTTP,
//                                from the prepared worker and started cold;
//                                p50_ms and p90_ms give the spread of its 40 runs
//   BM_PropertiesOverHttp        50 property reads and writes in one run over HTTP
//   BM_PropertiesInRunningPython the same 50 calls from an already running Python
//   BM_ScriptInProcess           the script executed directly in an embedded interpreter
//   BM_WorkerChild/...           the same script through the job worker, cold
//   BM_Confinement/on|off        a no-op run through the warm job worker, confined and not
//   BM_ConfineInChild/on|off     a forked child that confines itself as a run's child does
//                                (job folder mount, Landlock, limits, user, both system-call
//                                filters) and exits, beside one that only exits
//   BM_ChooseRunUser             the service's side: a free run user from the running processes
// Runs against a temporary application folder that links the build's
// runtime and the sample knowledge base; its simulator is stopped at the end.
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "runner_service/com/client.h"
#include "runner_service/com/python_modules.h"
#include "runner_service/confinement/confine.h"
#include "runner_service/confinement/run_user.h"
#include "runner_service/worker/job_worker.h"
#include "serve/python/interpreter.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using nlohmann::ordered_json;

const char* const NOOP = "def run(app):\n    return None\n";
const char* const WORK = "def run(app):\n    return sum(i * i for i in range(300000))\n";
// 25 reads and 25 writes of application properties.
const char* const PROPERTIES =
    "def run(app):\n    n = 0\n    for i in range(25):\n        app.Visible = (i % 2 == 0)\n"
    "        n += 1 if app.Visible else 0\n    return n\n";

// A temporary application folder with the runtime and the knowledge base linked in.
struct BenchApp {
  fs::path path;
  BenchApp() {
    std::string pattern = (fs::temp_directory_path() / "runner_bench_XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", path / "data");
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), path / "brevane-runtime");
  }
  ~BenchApp() {
    try {
      runner_service::com::stop_simulator(runner_service::com::endpoint_for(path));
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  pm::Environment env() const {
    auto e = pm::current_environment();
    e["ZURAZA_APP_DIR"] = path.string();
    e["ZURAZA_IDLE_TIMEOUT"] = "0";
    return e;
  }
};

BenchApp& bench_app() {
  static BenchApp app;
  return app;
}

// A second folder for the runner that starts every child cold.
BenchApp& cold_bench_app() {
  static BenchApp app;
  return app;
}

// The spread of the timed iterations, as counters.
void report_spread(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Its spread tells how noisy the machine itself is meanwhile.
void BM_SpawnPython(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (pm::call_hidden({"/usr/bin/python3.11", "-S", "-c", "pass"}) != 0) state.SkipWithError("python3.11 failed");
    ms.push_back(elapsed_ms(started));
  }
  report_spread(state, std::move(ms));
}

void BM_ScriptInProcess(benchmark::State& state, const char* code) {
  namespace py = pybind11;
  serve::python::GilLock gil;
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(code, scope);
  py::object run = scope["run"];
  for (auto _ : state) benchmark::DoNotOptimize(run(py::none()).ptr());
}

void BM_PropertiesInRunningPython(benchmark::State& state) {
  namespace py = pybind11;
  auto& app = bench_app();
  ::setenv("ZURAZA_APP_DIR", app.path.c_str(), 1);
  runner_service::com::register_python_modules();
  serve::python::GilLock gil;
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(PROPERTIES, scope);
  py::object application = py::module_::import("win32com.client").attr("Dispatch")("ZURAZA.Application.7");
  py::object run = scope["run"];
  for (auto _ : state) benchmark::DoNotOptimize(run(application).ptr());
}

runner_service::worker::WorkerLaunch bench_launch(const BenchApp& app) {
  return {{BREVANE_RUNTIME_EXE, "runner_service.worker_child"}, app.path, app.env()};
}

// The confinement a live runner gives its children on this machine.
runner_service::confinement::ConfinementPlan bench_plan(const BenchApp& app) {
  const auto probe = runner_service::confinement::SandboxProbe::run();
  runner_service::confinement::ConfinementPlan plan;
  plan.layers = probe.layers();
  plan.read_paths = {"/usr", "/lib", "/lib64", "/etc/ld.so.cache", fs::path(BREVANE_RUNTIME_EXE).parent_path().string(),
                     (app.path / "data").string()};
  plan.disk = probe.disk_bound;
  return plan;
}

void BM_ConfineInChild(benchmark::State& state, bool confined) {
  auto& app = bench_app();
  const fs::path job_dir = app.path / "confine_bench";
  fs::create_directories(job_dir);
  auto plan = runner_service::confinement::plan_for_run(bench_plan(app), 20);
  plan.write_dir = job_dir.string();
  if (plan.uid && ::chown(job_dir.c_str(), *plan.uid, *plan.gid) != 0) state.SkipWithError("cannot hand the folder over");
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        if (confined && ::chdir(job_dir.c_str()) == 0) runner_service::confinement::confine(plan);
      } catch (const std::exception&) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (status != 0) state.SkipWithError("the child could not confine itself");
  }
}

void BM_ChooseRunUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runner_service::confinement::free_run_id());
}

void BM_Confinement(benchmark::State& state, bool confined) {
  auto& app = bench_app();
  auto launch = bench_launch(app);
  launch.prepared = true;
  if (confined) launch.confinement = bench_plan(app);
  runner_service::worker::JobWorker worker(launch);
  for (int i = 0; i < 3; ++i) worker.run_job(NOOP, {}, 60, "repr");  // the simulator and the prepared worker
  for (auto _ : state) {
    ordered_json outcome = worker.run_job(NOOP, {}, 60, "repr");
    if (!outcome.value("ran", false)) state.SkipWithError(outcome.dump().c_str());
  }
}

void BM_WorkerChild(benchmark::State& state, const char* code) {
  auto& app = bench_app();
  runner_service::worker::JobWorker worker(bench_launch(app));
  worker.run_job(NOOP, {}, 60, "repr");  // starts the simulator once
  for (auto _ : state) {
    ordered_json outcome = worker.run_job(code, {}, 60, "repr");
    if (!outcome.value("ran", false)) state.SkipWithError(outcome.dump().c_str());
  }
}

// The runner served by the real runtime for as long as the benchmark runs.
struct ServedRunner {
  pm::Child child;
  std::string url;
  std::string token;  // the runner's own, from its entry
  static pm::Child start(const BenchApp& app, bool warm) {
    pm::StartOptions options;
    options.env = app.env();
    (*options.env)["ZURAZA_RUNNER_WARM_WORKER"] = warm ? "1" : "0";
    options.stdin_stream = pm::Stream::null();
    options.stdout_stream = pm::Stream::null();
    options.stderr_stream = pm::Stream::null();
    return pm::popen_hidden({BREVANE_RUNTIME_EXE, "serve.run_server", "runner", "--port", "0", "--app-dir",
                             app.path.string()},
                            options, {.new_process_group = true});
  }
  ServedRunner(const BenchApp& app, bool warm) : child(start(app, warm)) {
    const fs::path services = app.path / ".tmp" / "run" / "services.json";
    for (int i = 0; i < 500 && url.empty(); ++i) {
      std::ifstream in(services);
      std::stringstream text;
      text << in.rdbuf();
      auto entries = ordered_json::parse(text.str(), nullptr, false);
      if (entries.is_object() && entries.contains("runner")) {
        url = entries["runner"]["url"];
        token = entries["runner"].value("token", "");
      } else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

ServedRunner& served_runner(bool warm) {
  // One runner of each kind for the whole program (the library calls a benchmark more than once).
  static ServedRunner warm_runner(bench_app(), true);
  static ServedRunner cold_runner(cold_bench_app(), false);
  return warm ? warm_runner : cold_runner;
}

void timed_runs(benchmark::State& state, bool warm, const char* code) {
  ServedRunner& runner = served_runner(warm);
  if (runner.url.empty()) return state.SkipWithError("the runner published no URL");
  brevane::net::HttpClient http({.timeout_s = 60});
  const ordered_json body = {{"code", code}, {"setup", ordered_json::array()}};
  const brevane::net::Headers token = {{"X-Runner-Token", runner.token}};
  for (int i = 0; i < 3; ++i) http.post_json(runner.url + "/v1/run", body, token);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto r = http.post_json(runner.url + "/v1/run", body, token);
    ms.push_back(elapsed_ms(started));
    if (r.status != 200 || !r.json().value("ok", false)) state.SkipWithError(r.body.c_str());
  }
  report_spread(state, std::move(ms));
}

void BM_NoopRunOverHttp(benchmark::State& state, bool warm) { timed_runs(state, warm, NOOP); }
void BM_PropertiesOverHttp(benchmark::State& state) { timed_runs(state, true, PROPERTIES); }

BENCHMARK(BM_SpawnPython)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_NoopRunOverHttp, warm, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_NoopRunOverHttp, cold, false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_PropertiesOverHttp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_PropertiesInRunningPython)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_Confinement, on, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_Confinement, off, false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_ConfineInChild, on, true)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_ConfineInChild, off, false)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ChooseRunUser)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptInProcess, noop, NOOP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptInProcess, work, WORK)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkerChild, noop, NOOP)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_WorkerChild, work, WORK)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
