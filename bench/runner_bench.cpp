// The live runner's own cost per run, against the script's own time:
//   BM_ScriptInProcess   the script executed directly in an embedded interpreter
//   BM_WorkerChild/...   the same script through the job worker (child start,
//                        interpreter, attach to the simulator, result line)
//   BM_NoopRunOverHttp   a run that does nothing, end to end over HTTP
// Runs against a temporary application folder that links the build's
// runtime and the sample knowledge base; its simulator is stopped at the end.
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "runner_service/com/client.h"
#include "runner_service/worker/job_worker.h"
#include "serve/python/interpreter.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <fcntl.h>
#include <unistd.h>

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

void BM_ScriptInProcess(benchmark::State& state, const char* code) {
  namespace py = pybind11;
  serve::python::GilLock gil;
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(code, scope);
  py::object run = scope["run"];
  for (auto _ : state) benchmark::DoNotOptimize(run(py::none()).ptr());
}

void BM_WorkerChild(benchmark::State& state, const char* code) {
  auto& app = bench_app();
  runner_service::worker::JobWorker worker({{BREVANE_RUNTIME_EXE, "runner_service.worker_child"}, app.path, app.env()});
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
  static pm::Child start(const BenchApp& app) {
    pm::StartOptions options;
    options.env = app.env();
    options.stdin_stream = pm::Stream::null();
    options.stdout_stream = pm::Stream::null();
    options.stderr_stream = pm::Stream::null();
    return pm::popen_hidden({BREVANE_RUNTIME_EXE, "serve.run_server", "runner", "--port", "0", "--app-dir",
                             app.path.string()},
                            options, {.new_process_group = true});
  }
  explicit ServedRunner(const BenchApp& app) : child(start(app)) {
    const fs::path services = app.path / ".tmp" / "run" / "services.json";
    for (int i = 0; i < 500 && url.empty(); ++i) {
      std::ifstream in(services);
      std::stringstream text;
      text << in.rdbuf();
      auto entries = ordered_json::parse(text.str(), nullptr, false);
      if (entries.is_object() && entries.contains("runner")) url = entries["runner"]["url"];
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

void BM_NoopRunOverHttp(benchmark::State& state) {
  // One runner for every call of this function (the library calls it more than once).
  static ServedRunner runner(bench_app());
  if (runner.url.empty()) return state.SkipWithError("the runner published no URL");
  brevane::net::HttpClient http({.timeout_s = 60});
  const ordered_json body = {{"code", NOOP}, {"setup", ordered_json::array()}};
  http.post_json(runner.url + "/v1/run", body);
  for (auto _ : state) {
    auto r = http.post_json(runner.url + "/v1/run", body);
    if (r.status != 200 || !r.json().value("ok", false)) state.SkipWithError(r.body.c_str());
  }
}

BENCHMARK_CAPTURE(BM_ScriptInProcess, noop, NOOP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptInProcess, work, WORK)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkerChild, noop, NOOP)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_WorkerChild, work, WORK)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_NoopRunOverHttp)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
