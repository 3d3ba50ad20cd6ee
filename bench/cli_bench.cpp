// Command-line costs: event-log analytics over a generated log of 100,000
// lines, as text summary and as the HTML dashboard; and a whole
// `brevane symbol IApplication` command (process start to exit) against a
// running context service, beside `curl` of the same route in the same run.
#include "brevane/cli/analytics.h"
#include "brevane/cli/dashboard.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/process/process_manager.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int LOG_LINES = 100000;

// A log folder with hosted and runner events in the services' shape.
const fs::path& generated_log_dir() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / ("brevane_cli_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream hosted(dir / "hosted_events.jsonl"), runner(dir / "runner_events.jsonl");
    const char* endpoints[] = {"/v1/symbol/IApplication", "/v1/search", "/v1/verify-code", "/v1/context"};
    for (int i = 0; i < LOG_LINES; ++i) {
      std::ofstream& out = i % 5 == 0 ? runner : hosted;
      const bool error = i % 17 == 0;
      out << "{\"ts\": \"2026-12-01T10:00:00Z\", \"service\": \"" << (i % 5 == 0 ? "runner" : "hosted")
          << "\", \"endpoint\": \"" << endpoints[i % 4] << "\", \"status\": \"" << (error ? "error" : "ok")
          << "\", \"duration_ms\": " << (i % 997) / 10.0 << ", \"backend\": \"hybrid\", \"error_code\": "
          << (error ? "\"validation_error\"" : "null") << ", \"code_sha256\": \"sha256:" << std::hex << (i % 300)
          << std::dec << "\", \"request_id\": \"req_" << i << "\"}\n";
    }
    return dir;
  }();
  return folder;
}

void BM_SummarizeLogDir(benchmark::State& state) {
  const fs::path& dir = generated_log_dir();
  for (auto _ : state) benchmark::DoNotOptimize(brevane::cli::summarize_log_dir(dir));
  state.SetItemsProcessed(state.iterations() * LOG_LINES);
}
BENCHMARK(BM_SummarizeLogDir)->Unit(benchmark::kMillisecond);

void BM_RenderDashboard(benchmark::State& state) {
  const auto summary = brevane::cli::summarize_log_dir(generated_log_dir());
  for (auto _ : state) benchmark::DoNotOptimize(brevane::cli::render_html_dashboard(summary));
}
BENCHMARK(BM_RenderDashboard)->Unit(benchmark::kMicrosecond);

namespace pm = brevane::process_manager;

// An application folder of the runtime folder and the bundled knowledge
// base, with its context service up until the object ends.
class RunningService {
 public:
  RunningService() : path_(fs::temp_directory_path() / ("brevane_cli_bench_app_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), path_ / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", path_ / "data");
    config_.app_dir = path_.string();
    std::ostringstream out;
    if (brevane::orchestration::up(config_, {.start_runner = false, .quiet = true}, out) != 0) {
      throw std::runtime_error("brevane up failed: " + out.str());
    }
    std::ifstream services(path_ / ".tmp" / "run" / "services.json");
    context_url_ = nlohmann::json::parse(services)["context"]["url"].get<std::string>();
  }
  ~RunningService() {
    std::ostringstream ignored;
    brevane::orchestration::down(config_, std::nullopt, ignored);
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }
  const std::string& context_url() const { return context_url_; }

 private:
  fs::path path_;
  brevane::config::Config config_;
  std::string context_url_;
};

// Runs `command` to its end; the benchmark fails when it does not succeed.
void run_to_end(benchmark::State& state, const std::vector<std::string>& command, const pm::RunOptions& options) {
  const auto done = pm::run_hidden(command, options);
  if (done.returncode != 0) state.SkipWithError((command[0] + " failed: " + done.stderr_text).c_str());
}

// `command` is the application folder's `brevane` (a link to the runtime)
// or the runtime called with the component's name.
void symbol_command_beside_curl(benchmark::State& state, bool through_link) {
  RunningService service;
  pm::RunOptions options;
  options.capture_output = true;
  options.env = pm::current_environment();
  (*options.env)["ZURAZA_APP_DIR"] = service.path().string();
  const std::vector<std::string> command =
      through_link ? std::vector<std::string>{BREVANE_COMMAND, "symbol", "IApplication"}
                   : std::vector<std::string>{BREVANE_RUNTIME_EXE, "brevane.__main__", "symbol", "IApplication"};
  const std::vector<std::string> curl{"curl", "-sf", service.context_url() + "/v1/symbol/IApplication"};
  bench::SideBySide pair("curl");
  for (auto _ : state) {
    const double ms = pair.measure([&] { run_to_end(state, command, options); }, [&] { run_to_end(state, curl, options); });
    state.SetIterationTime(ms / 1000);
  }
  pair.report(state);
}
void BM_SymbolCommandBesideCurl(benchmark::State& state) { symbol_command_beside_curl(state, true); }
void BM_SymbolRuntimeBesideCurl(benchmark::State& state) { symbol_command_beside_curl(state, false); }
BENCHMARK(BM_SymbolCommandBesideCurl)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymbolRuntimeBesideCurl)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove_all(generated_log_dir(), ignored);
  return 0;
}
