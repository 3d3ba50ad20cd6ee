// The live runner's own cost per run, against the script's own time, each
// beside its reference measured in the same run:
//   BM_SpawnPython               `/usr/bin/python3.11 -S -c pass`, the floor of any new Python process
//   BM_RunOverHttp/warm|cold     a run that does nothing, end to end over HTTP, from the
//                                prepared worker and started cold, each beside a Python spawn
//   BM_PropertyOp                50 property reads and writes in one run over HTTP beside a
//                                no-op run (x_noop), the cost of one (op_ms, from a run of
//                                500), and the same on a plain Python object (plain_python_op_ms)
//   BM_PropertiesInRunningPython the same 50 calls from an already running Python
//   BM_CompileScript/checked     the 50-operation script compiled as a run compiles agent code,
//                                beside compile() alone (plain)
//   BM_ScriptInProcess           the script executed directly in an embedded interpreter
//   BM_WorkerChild/...           the same script through the job worker, cold
//   BM_Confinement/on|off        a no-op run through the warm job worker, confined and not
//   BM_ConfineInChild/on|off     a forked child that confines itself as a run's child does
//                                (job folder mount, Landlock, limits, user, both system-call
//                                filters) and exits, beside one that only exits
//   BM_ChooseRunUser             the service's side: a free run user from the running processes
//   BM_ChooseRunUserKept         the same, the process descriptors kept from one choice to the next
// With BENCH_BASELINE_RUNTIME_DIR naming a copy of an earlier build's
// runtime folder, the rows over HTTP run against it too (".../before"), so
// that an earlier build and this one are measured side by side:
//   BENCH_BASELINE_RUNTIME_DIR=/tmp/before bench_runner --benchmark_filter='Http|PropertyOp'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
// Runs against temporary application folders that link a runtime and the
// sample knowledge base; their simulators are stopped at the end.
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "runner_service/com/client.h"
#include "runner_service/com/python_modules.h"
#include "runner_service/confinement/confine.h"
#include "runner_service/confinement/run_user.h"
#include "runner_service/guard/script_guard.h"
#include "runner_service/worker/job_worker.h"
#include "serve/python/interpreter.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using nlohmann::ordered_json;

const char* const NOOP = "def run(app):\n    return None\n";
const char* const WORK = "def run(app):\n    return sum(i * i for i in range(300000))\n";
// `operations` reads and writes of application properties, half of each.
std::string properties_script(int operations) {
  return "def run(app):\n    n = 0\n    for i in range(" + std::to_string(operations / 2) +
         "):\n        app.Visible = (i % 2 == 0)\n        n += 1 if app.Visible else 0\n    return n\n";
}
constexpr int PROPERTY_OPERATIONS = 50;
const std::string PROPERTIES = properties_script(PROPERTY_OPERATIONS);
// Enough operations that one operation's cost stands out of a run's spread.
constexpr int MANY_PROPERTY_OPERATIONS = 500;

// The folder of the build's runtime executable.
fs::path build_runtime_dir() { return fs::path(BREVANE_RUNTIME_EXE).parent_path(); }

// A temporary application folder with a runtime folder and the knowledge base linked in.
struct BenchApp {
  fs::path path;
  fs::path runtime_dir;
  explicit BenchApp(fs::path runtime = build_runtime_dir()) : runtime_dir(std::move(runtime)) {
    std::string pattern = (fs::temp_directory_path() / "runner_bench_XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", path / "data");
    fs::create_directory_symlink(runtime_dir, path / "brevane-runtime");
  }
  ~BenchApp() {
    try {
      runner_service::com::stop_simulator(runner_service::com::endpoint_for(path));
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path executable() const { return runtime_dir / "brevane-runtime"; }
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

bool spawn_python() { return pm::call_hidden({"/usr/bin/python3.11", "-S", "-c", "pass"}) == 0; }

// Its spread tells how noisy the machine itself is meanwhile.
void BM_SpawnPython(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!spawn_python()) state.SkipWithError("python3.11 failed");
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

// The 50-operation script compiled as a run compiles agent code (the guard's
// check, then compile()), and by compile() alone.
void BM_CompileScript(benchmark::State& state, bool checked) {
  namespace py = pybind11;
  serve::python::GilLock gil;
  const py::str source(PROPERTIES);
  const py::object compile = py::module_::import("builtins").attr("compile");
  py::module_::import("ast");
  for (auto _ : state) {
    benchmark::DoNotOptimize(checked ? runner_service::guard::compile_agent_source(source, "exec")
                                     : compile(source, "<string>", "exec"));
  }
}

// The COM stand-in's modules in this process's interpreter, over the
// simulator of bench_app(); before the interpreter starts.
void register_embedded_com_client() {
  ::setenv("ZURAZA_APP_DIR", bench_app().path.c_str(), 1);
  runner_service::com::register_python_modules();
}

void BM_PropertiesInRunningPython(benchmark::State& state) {
  namespace py = pybind11;
  serve::python::GilLock gil;
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(PROPERTIES, scope);
  py::object application = py::module_::import("win32com.client").attr("Dispatch")("ZURAZA.Application.7");
  py::object run = scope["run"];
  for (auto _ : state) benchmark::DoNotOptimize(run(application).ptr());
}

runner_service::worker::WorkerLaunch bench_launch(const BenchApp& app) {
  return {{app.executable().string(), "runner_service.worker_child"}, app.path, app.env()};
}

// The confinement a live runner gives its children on this machine.
runner_service::confinement::ConfinementPlan bench_plan(const BenchApp& app) {
  const auto probe = runner_service::confinement::SandboxProbe::run();
  runner_service::confinement::ConfinementPlan plan;
  plan.layers = probe.layers();
  plan.read_paths = {"/usr", "/lib", "/lib64", "/etc/ld.so.cache", app.runtime_dir.string(),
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

void BM_ChooseRunUserKept(benchmark::State& state) {
  runner_service::confinement::RunUsers users;
  for (auto _ : state) benchmark::DoNotOptimize(users.free_run_id());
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

// The runner served by a runtime for as long as the benchmark runs.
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
    return pm::popen_hidden({app.executable().string(), "serve.run_server", "runner", "--port", "0", "--app-dir",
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

// A runtime folder and how its runner starts children.
struct Served {
  fs::path runtime_dir;
  bool warm;
  bool operator<(const Served& other) const { return std::tie(runtime_dir, warm) < std::tie(other.runtime_dir, other.warm); }
};

// The application folder and its runner, one of each kind for the whole
// program (the library calls a benchmark more than once).
ServedRunner& served_runner(const Served& kind) {
  struct Entry {
    std::unique_ptr<BenchApp> app;
    std::unique_ptr<ServedRunner> runner;
  };
  static std::map<Served, Entry> runners;
  Entry& entry = runners[kind];
  if (!entry.runner) {
    entry.app = std::make_unique<BenchApp>(kind.runtime_dir);
    entry.runner = std::make_unique<ServedRunner>(*entry.app, kind.warm);
  }
  return *entry.runner;
}

// Posts runs of `code` to one runner; the first few start its simulator and prepared worker.
class RunPoster {
 public:
  RunPoster(const Served& kind, const std::string& code)
      : runner_(served_runner(kind)), body_{{"code", code}, {"setup", ordered_json::array()}},
        token_{{"X-Runner-Token", runner_.token}} {
    for (int i = 0; i < 3 && ready(); ++i) post();
  }
  bool ready() const { return !runner_.url.empty(); }
  // One run; its error text, empty when it passed.
  std::string post() {
    auto r = http_.post_json(runner_.url + "/v1/run", body_, token_);
    return r.status == 200 && r.json().value("ok", false) ? "" : r.body;
  }

 private:
  ServedRunner& runner_;
  brevane::net::HttpClient http_{{.timeout_s = 60}};
  ordered_json body_;
  brevane::net::Headers token_;
};

// A no-op run over HTTP beside a Python spawn.
void BM_RunOverHttp(benchmark::State& state, const Served& kind) {
  RunPoster noop(kind, NOOP);
  if (!noop.ready()) return state.SkipWithError("the runner published no URL");
  bench::SideBySide pair("python_spawn");
  std::string failure;
  for (auto _ : state) {
    state.SetIterationTime(pair.measure([&] { failure = noop.post(); }, spawn_python) / 1000);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  pair.report(state);
}

// The same reads and writes on a plain Python object: one operation's milliseconds.
class PlainPythonProperties {
 public:
  PlainPythonProperties() {
    namespace py = pybind11;
    serve::python::GilLock gil;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(PROPERTIES, scope);
    py::exec("class PlainApp:\n    Visible = False\n", scope);
    run_ = scope["run"];
    app_ = scope["PlainApp"]();
  }
  ~PlainPythonProperties() {
    serve::python::GilLock gil;
    run_ = {};
    app_ = {};
  }
  double op_ms() {
    serve::python::GilLock gil;
    const auto started = std::chrono::steady_clock::now();
    run_(app_);
    return elapsed_ms(started) / PROPERTY_OPERATIONS;
  }

 private:
  pybind11::object run_, app_;
};

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

// 50 property operations in a run beside a no-op run; one operation (from
// a run of 500 beside the no-op run) beside the same on a plain Python object.
void BM_PropertyOp(benchmark::State& state, const fs::path& runtime_dir) {
  RunPoster properties({runtime_dir, true}, PROPERTIES);
  RunPoster many({runtime_dir, true}, properties_script(MANY_PROPERTY_OPERATIONS));
  RunPoster noop({runtime_dir, true}, NOOP);
  if (!properties.ready()) return state.SkipWithError("the runner published no URL");
  PlainPythonProperties plain;
  bench::SideBySide pair("noop");
  std::vector<double> many_ms, plain_ms;
  std::string failure;
  for (auto _ : state) {
    state.SetIterationTime(pair.measure([&] { failure = properties.post(); }, [&] { noop.post(); }) / 1000);
    const auto started = std::chrono::steady_clock::now();
    if (failure.empty()) failure = many.post();
    many_ms.push_back(elapsed_ms(started));
    plain_ms.push_back(plain.op_ms());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  pair.report(state);
  state.counters["op_ms"] = (median(std::move(many_ms)) - state.counters["noop_p50_ms"]) / MANY_PROPERTY_OPERATIONS;
  state.counters["plain_python_op_ms"] = median(std::move(plain_ms));
}

// The rows over HTTP for one runtime folder, named after it.
void register_runtime_rows(const fs::path& runtime_dir, const std::string& suffix) {
  benchmark::RegisterBenchmark(("BM_RunOverHttp/warm" + suffix).c_str(), BM_RunOverHttp, Served{runtime_dir, true})
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
  benchmark::RegisterBenchmark(("BM_RunOverHttp/cold" + suffix).c_str(), BM_RunOverHttp, Served{runtime_dir, false})
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
  benchmark::RegisterBenchmark(("BM_PropertyOp" + suffix).c_str(), BM_PropertyOp, runtime_dir)
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
}

BENCHMARK(BM_SpawnPython)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_PropertiesInRunningPython)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_Confinement, on, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_Confinement, off, false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_ConfineInChild, on, true)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_ConfineInChild, off, false)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ChooseRunUser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChooseRunUserKept)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileScript, checked, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CompileScript, plain, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ScriptInProcess, noop, NOOP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptInProcess, work, WORK)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkerChild, noop, NOOP)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_WorkerChild, work, WORK)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_embedded_com_client();
  register_runtime_rows(build_runtime_dir(), "");
  if (const char* before = std::getenv("BENCH_BASELINE_RUNTIME_DIR"); before && *before)
    register_runtime_rows(fs::absolute(before), "/before");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
