// Command-line costs: event-log analytics over a generated log of 100,000
// lines, as text summary and as the HTML dashboard.
#include "brevane/cli/analytics.h"
#include "brevane/cli/dashboard.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove_all(generated_log_dir(), ignored);
  return 0;
}
