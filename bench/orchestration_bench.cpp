// Service orchestration costs: `up` of the combined service in a fresh
// application folder until it is healthy, one probe round of every
// component, and a whole `brevane symbol IApplication` command (process
// start to exit) against the running service.
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/health_wait.h"
#include "brevane/process/process_manager.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace orchestration = brevane::orchestration;

// An application folder running the real runtime over the bundled knowledge base.
class AppFolder {
 public:
  // The process id and `n` together name the folder, so the numbers used here (0 to 2 for the
  // bring-up runs, 1000 and 2000 for the others) keep folders of one process apart and concurrent
  // runs do not meet.
  explicit AppFolder(int n) : path_(fs::temp_directory_path() / ("brevane_up_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n))) {
    fs::create_directories(path_);
    // Links avoid copying the runtime and data into each folder; `remove_all` later deletes the
    // links themselves, not what they point to.
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), path_ / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", path_ / "data");
    config_.app_dir = path_.string();
  }
  // The services go down first, while their folder still exists; only then is it deleted.
  ~AppFolder() {
    std::ostringstream ignored;
    orchestration::down(config_, std::nullopt, ignored);
    fs::remove_all(path_);
  }
  const brevane::config::Config& config() const { return config_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  brevane::config::Config config_;
};

void BM_UpUntilHealthy(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // An optional lets the loop body end the folder's life by `reset()` while the clock is paused,
    // instead of at the closing brace after timing has resumed.
    std::optional<AppFolder> app(std::in_place, n++);
    std::ostringstream out;
    state.ResumeTiming();
    const int code = orchestration::up(app->config(),
                                       {.start_runner = true, .quiet = true, .health = {.poll = std::chrono::milliseconds(100)}}, out);
    state.PauseTiming();
    if (code != 0) state.SkipWithError(out.str().c_str());
    app.reset();  // down and clean up, outside the timing
    state.ResumeTiming();
  }
}
// The fixed count stops the library from repeating full bring-ups until it has gathered its usual
// minimum time.
BENCHMARK(BM_UpUntilHealthy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProbeRound(benchmark::State& state) {
  AppFolder app(1000);
  std::ostringstream out;
  orchestration::up(app.config(), {.start_runner = true, .quiet = true}, out);
  // Looked up once, after `up`, so that the loop times only the probes.
  const auto urls = orchestration::service_urls(app.path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(orchestration::probe_all({.hosted_url = urls.hosted_url, .runner_url = urls.runner_url}));
  }
}
BENCHMARK(BM_ProbeRound)->Unit(benchmark::kMillisecond);

void BM_BrevaneSymbolCommand(benchmark::State& state) {
  AppFolder app(2000);
  std::ostringstream out;
  // No runner is started here, unlike in the other two benchmarks.
  orchestration::up(app.config(), {.start_runner = false, .quiet = true}, out);
  brevane::process_manager::RunOptions options;
  options.capture_output = true;
  // `env` is an optional, so it needs a value before the next line can index into it. Starting
  // from the current environment keeps the inherited variables and adds just the application
  // folder.
  options.env = brevane::process_manager::current_environment();
  (*options.env)["ZURAZA_APP_DIR"] = app.path().string();
  const std::vector<std::string> command{(app.path() / "brevane-runtime" / "brevane-runtime").string(), "brevane.__main__",
                                         "symbol", "IApplication"};
  for (auto _ : state) {
    const auto done = brevane::process_manager::run_hidden(command, options);
    if (done.returncode != 0) state.SkipWithError(done.stderr_text.c_str());
  }
}
BENCHMARK(BM_BrevaneSymbolCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
