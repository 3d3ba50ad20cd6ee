// MCP server costs over its real standard streams: a new server's spawn
// until its answer to `initialize`, beside spawning `python3.11 -c pass` to
// its end in the same run; the `initialize` exchange of a running server;
// and a `tools/call` round trip that verifies a one-symbol script through the
// context service (started once, outside the timing).
#include "brevane/process/child.h"
#include "brevane/process/process_manager.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

// One server process, its pipes, and the application folder of its services.
class Session {
 public:
  Session() {
    app_ = fs::temp_directory_path() / ("brevane_mcp_bench_" + std::to_string(::getpid()));
    // The whole runtime folder: the runtime, its worker children and the simulator.
    fs::create_directories(app_);
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app_ / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app_ / "data");
    pm::StartOptions options;
    options.stdin_stream = pm::Stream::pipe();
    options.stdout_stream = pm::Stream::pipe();
    options.stderr_stream = pm::Stream::null();
    options.env = pm::current_environment();
    (*options.env)["ZURAZA_APP_DIR"] = app_.string();
    child_.emplace(pm::Child::spawn({BREVANE_RUNTIME_EXE, "brevane.mcp_server"}, options, true));
  }
  ~Session() {
    child_.reset();
    std::system((std::string(BREVANE_RUNTIME_EXE) + " brevane.__main__ down --app-dir " + app_.string() + " >/dev/null").c_str());
    fs::remove_all(app_);
  }
  nlohmann::json exchange(const nlohmann::json& message) {
    const std::string body = message.dump();
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::write(child_->stdin_pipe().get(), frame.data(), frame.size()) < 0) throw std::runtime_error("write");
    return read_reply();
  }

 private:
  nlohmann::json read_reply() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length = std::stoul(buffer_.substr(16, end - 16));
        if (buffer_.size() >= end + 4 + length) {
          auto reply = nlohmann::json::parse(buffer_.substr(end + 4, length));
          buffer_.erase(0, end + 4 + length);
          return reply;
        }
      }
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("server ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  fs::path app_;
  std::optional<pm::Child> child_;
  std::string buffer_;
};

Session& session() {
  static Session shared;
  return shared;
}

// A new server, started and answering `initialize`.
pm::Child spawn_and_initialize(const pm::StartOptions& options) {
  pm::Child server = pm::Child::spawn({BREVANE_RUNTIME_EXE, "brevane.mcp_server"}, options, true);
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  if (::write(server.stdin_pipe().get(), line.data(), line.size()) < 0) throw std::runtime_error("write");
  char first;
  if (::read(server.stdout_pipe().get(), &first, 1) != 1) throw std::runtime_error("no answer to initialize");
  return server;
}

void BM_SpawnAndInitializeBesidePython(benchmark::State& state) {
  pm::StartOptions options;
  options.stdin_stream = pm::Stream::pipe();
  options.stdout_stream = pm::Stream::pipe();
  options.stderr_stream = pm::Stream::null();
  pm::RunOptions python;
  python.capture_output = true;
  bench::SideBySide pair("python");
  for (auto _ : state) {
    std::optional<pm::Child> server;  // killed after both are timed
    const double ms = pair.measure([&] { server.emplace(spawn_and_initialize(options)); },
                                   [&] { pm::run_hidden({BREVANE_PYTHON, "-c", "pass"}, python); });
    state.SetIterationTime(ms / 1000);
  }
  pair.report(state);
}
BENCHMARK(BM_SpawnAndInitializeBesidePython)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Initialize(benchmark::State& state) {
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  for (auto _ : state) benchmark::DoNotOptimize(session().exchange(message));
}
BENCHMARK(BM_Initialize)->Unit(benchmark::kMicrosecond);

void BM_ToolCallSymbolCheck(benchmark::State& state) {
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                  {"params", {{"name", "zuraza_verify_code"},
                                              {"arguments", {{"code", "def run(app):\n    return app.ActiveDocument\n"}}}}}};
  session().exchange(message);  // starts the context service once
  for (auto _ : state) benchmark::DoNotOptimize(session().exchange(message));
}
BENCHMARK(BM_ToolCallSymbolCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
