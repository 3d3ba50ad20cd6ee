// The context service as an agent meets it, over HTTP against the real
// runtime executable (build/bench/bench_serve):
//   - first searches on the large generated knowledge base: the first
//     /v1/search once /healthz reports the graph loaded (it waits for the
//     background build)
//     and the first backend=bm25 search, against later searches;
//   - peak resident memory on the large knowledge base once every background
//     build is done, against the knowledge base's size on disk;
//   - the background build of the default search backend alone, in-process;
//   - verify-code of a 30-line translating script in an application folder
//     made of the runtime folder and the bundled sample: uncached (each
//     script new) beside a warm compile of its C# alone in the same run, and
//     an identical repeat, p50 and p90.
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "large_kb.h"
#include "serve/compiler/toolchain.h"
#include "serve/http/search_routes.h"
#include "serve/retrieval/factory.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const bench::TemporaryLargeKb& large_kb() {
  static const bench::TemporaryLargeKb kb("serve");
  return kb;
}

double folder_megabytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / (1024 * 1024);
}

// A "Vm...:" line of /proc/<pid>/status in megabytes (VmRSS now, VmHWM the peak).
double status_megabytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

double resident_megabytes(pid_t pid) { return status_megabytes(pid, "VmRSS"); }

// Resident memory once it has stopped changing for a second (at most 30 s).
double settled_resident_megabytes(pid_t pid) {
  double last = resident_megabytes(pid);
  for (int second = 0; second < 30; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = resident_megabytes(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// A port free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The runtime under test: BREVANE_BENCH_RUNTIME names another build (an
// earlier one, to compare with), else the one built beside this benchmark.
std::string runtime_exe() {
  const char* other = std::getenv("BREVANE_BENCH_RUNTIME");
  return other && *other ? other : BREVANE_RUNTIME_EXE;
}

// The runtime serving the context service; killed when the object ends.
struct Service {
  fs::path app_dir;
  std::string url;
  pm::Child child;
  Clock::time_point started;

  // `with_runtime`: the application folder links the runtime folder and the bundled sample.
  static Service start(const std::optional<fs::path>& kb, bool with_runtime = false) {
    const fs::path app_dir = fs::temp_directory_path() / ("brevane-bench-app-" + std::to_string(::getpid()));
    fs::create_directories(app_dir);
    if (with_runtime) {
      fs::create_directory_symlink(fs::path(runtime_exe()).parent_path(), app_dir / "brevane-runtime");
      fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app_dir / "data");
    }
    const int port = free_port();
    pm::StartOptions options;
    options.env = pm::current_environment();
    if (kb) {
      (*options.env)["ZURAZA_KB"] = kb->string();
    } else {
      options.env->erase("ZURAZA_KB");  // the bundled sample
    }
    options.stdout_stream = pm::Stream::null();
    options.stderr_stream = pm::Stream::null();
    const auto started = Clock::now();
    pm::Child child = pm::popen_hidden({runtime_exe(), "serve.run_server", "context", "--port",
                                        std::to_string(port), "--app-dir", app_dir.string()},
                                       options);
    return Service{app_dir, "http://127.0.0.1:" + std::to_string(port), std::move(child), started};
  }
  // Milliseconds from the start to the first /healthz that reports the
  // graph loaded (the service answers it while the graph loads).
  double wait_healthy(brevane::net::HttpClient& client) const {
    while (true) {
      try {
        const auto answer = client.get(url + "/healthz", {}, 1.0);
        if (answer.status == 200 && answer.json().value("graph_loaded", false)) return ms_since(started);
      } catch (const brevane::net::HttpClientError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Service() {
    child.kill_group();
    std::error_code ignored;
    fs::remove_all(app_dir, ignored);
  }
};

double timed_get_ms(brevane::net::HttpClient& client, const std::string& url) {
  const auto start = Clock::now();
  const auto answer = client.get(url);
  if (answer.status != 200) throw std::runtime_error(url + " answered " + std::to_string(answer.status));
  return ms_since(start);
}

// The first /v1/search once the graph is loaded and the first backend=bm25
// search, against the median of later searches (the reference).
void BM_FirstSearchOnLargeKb(benchmark::State& state) {
  double first_ms = 0, first_bm25_ms = 0, later_ms = 0;
  for (auto _ : state) {
    brevane::net::HttpClient client({.timeout_s = 60.0, .connect_timeout_s = 1.0});
    Service service = Service::start(large_kb().dir);
    service.wait_healthy(client);
    first_ms = timed_get_ms(client, service.url + "/v1/search?q=active%20document&k=8");
    first_bm25_ms = timed_get_ms(client, service.url + "/v1/search?q=save%20the%20file&k=8&backend=bm25");
    std::vector<double> later;
    for (int i = 0; i < 9; ++i) later.push_back(timed_get_ms(client, service.url + "/v1/search?q=close%20the%20document%20" + std::to_string(i) + "&k=8"));
    std::sort(later.begin(), later.end());
    later_ms = later[later.size() / 2];
    state.SetIterationTime(first_ms / 1000);
  }
  state.counters["first_search_ms"] = first_ms;
  state.counters["first_bm25_search_ms"] = first_bm25_ms;
  state.counters["later_search_ms"] = later_ms;
  state.counters["first_x_later"] = first_ms / later_ms;
  state.counters["first_bm25_x_later"] = first_bm25_ms / later_ms;
}
BENCHMARK(BM_FirstSearchOnLargeKb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Peak resident memory once every default backend is built (a search, a
// lexical search and a grounding context have each been answered), against
// the knowledge base's size on disk (the reference).
void BM_PeakMemoryOnLargeKb(benchmark::State& state) {
  const double kb_mb = folder_megabytes(large_kb().dir);
  double peak_mb = 0, settled_mb = 0;
  for (auto _ : state) {
    brevane::net::HttpClient client({.timeout_s = 60.0, .connect_timeout_s = 1.0});
    Service service = Service::start(large_kb().dir);
    state.SetIterationTime(service.wait_healthy(client) / 1000);
    timed_get_ms(client, service.url + "/v1/search?q=active%20document&k=8");
    timed_get_ms(client, service.url + "/v1/search?q=active%20document&k=8&backend=bm25");
    client.post_json(service.url + "/v1/context", {{"query", "active document"}});
    settled_mb = settled_resident_megabytes(service.child.pid());
    peak_mb = status_megabytes(service.child.pid(), "VmHWM");
  }
  state.counters["kb_mb"] = kb_mb;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["peak_x_kb"] = peak_mb / kb_mb;
  state.counters["settled_rss_mb"] = settled_mb;
  state.counters["settled_x_kb"] = settled_mb / kb_mb;
}
BENCHMARK(BM_PeakMemoryOnLargeKb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The background build on its own (the same corpus and backend), so the
// first search above can be compared with it.
void BM_BackgroundBuildOnLargeKb(benchmark::State& state) {
  ::setenv("ZURAZA_KB", large_kb().dir.c_str(), 1);
  for (auto _ : state) {
    serve::semantic_search::invalidate_retrieval();  // the corpus is read again, as at start-up
    auto retriever = serve::api::build_retriever(serve::api::DEFAULT_SEARCH_BACKEND, serve::api::DEFAULT_SEARCH_MODEL);
    benchmark::DoNotOptimize(retriever.get());
  }
}
BENCHMARK(BM_BackgroundBuildOnLargeKb)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string script(int variant) {
  std::string code =
      "def run(app):\n"
      "    \"\"\"Create a part, check it and name it.\"\"\"\n"
      "    docs = app.Documents\n"
      "    doc = docs.Add(4, True)\n"
      "    if doc is None:\n"
      "        return None\n"
      "    doc3d = cast(doc, 'IZurazaDocument3D')\n"
      "    part = doc3d.TopPart\n"
      "    if part is None:\n"
      "        return None\n"
      "    if part:\n"
      "        part.Update()\n"
      "    if doc.DocumentType == 4:\n"
      "        app.Visible = True\n"
      "    else:\n"
      "        app.Visible = False\n"
      "    name = app.ApplicationName(True)\n"
      "    if name == 'ZURAZA-3D':\n"
      "        app.MessageBoxEx('Part ready', 'BREVANE', 0)\n"
      "    views = app.ActiveDocument\n"
      "    if views != None:\n"
      "        pass\n"
      "    doc3d = cast(doc, 'IZurazaDocument3D')\n"
      "    top = doc3d.TopPart\n"
      "    if top is None:\n"
      "        return None\n"
      "    top.Update()\n";
  return code + "    return name  # " + std::to_string(variant) + "\n";
}

void report_percentiles(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}

// One C# text compiled by a warm compiler of the benchmark's own (the
// runtime folder's helper) against the bundled sample's stub assembly: the
// compile a code check makes, without the service around it.
class WarmCompile {
 public:
  explicit WarmCompile(std::string csharp) : csharp_(std::move(csharp)), toolchain_(setup()) {}
  bool available() const { return toolchain_.checks_through() == serve::compiler_check::CHECKS_BY_WARM_COMPILER; }
  void compile() const { toolchain_.compile_csharp(csharp_); }

 private:
  static serve::compiler_check::ToolchainSetup setup() {
    namespace cc = serve::compiler_check;
    cc::ToolchainSetup setup;
    setup.env = brevane::runtime::process_env;
    setup.kb_dir = fs::path(BREVANE_SOURCE_DIR) / "data";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto mono = cc::find_on_path({"mono"}, path);
    const auto mcs = cc::find_on_path({"mcs"}, path);
    const fs::path helper = fs::path(BREVANE_RUNTIME_EXE).parent_path() / cc::COMPILE_HELPER_FILE;
    if (mono && mcs && fs::exists(helper)) {
      setup.helper = std::make_shared<cc::CompileHelper>(cc::CompileHelperSetup{{mono->string(), helper.string()}});
      setup.helper_compiler = *mcs;
    }
    return setup;
  }

  std::string csharp_;
  serve::compiler_check::Toolchain toolchain_;
};

// verify-code in an application folder of the runtime folder and the
// bundled sample: `repeat` sends one script again and again (answered from
// the result cache), otherwise every script is new, each followed by a warm
// compile of its C# alone.
void verify_code(benchmark::State& state, bool repeat) {
  brevane::net::HttpClient client({.timeout_s = 60.0, .connect_timeout_s = 1.0});
  Service service = Service::start(std::nullopt, true);
  service.wait_healthy(client);
  const std::string url = service.url + "/v1/verify-code";
  static int variant = 0;
  const auto first = client.post_json(url, {{"code", script(++variant)}, {"include_csharp", true}});
  if (first.status != 200 || first.json()["ok"] != true) {
    return state.SkipWithError(("verify-code failed: " + first.body).c_str());
  }
  const WarmCompile reference(first.json().value("csharp", ""));
  if (!reference.available()) return state.SkipWithError("no warm compiler in the runtime folder");
  reference.compile();  // warms the benchmark's own compiler
  const std::string fixed = script(++variant);
  client.post_json(url, {{"code", fixed}});
  std::vector<double> samples;
  bench::SideBySide pair("warm_compile");
  for (auto _ : state) {
    const auto send = [&] { client.post_json(url, {{"code", repeat ? fixed : script(++variant)}}); };
    if (repeat) {
      const auto start = Clock::now();
      send();
      samples.push_back(ms_since(start));
    } else {
      samples.push_back(pair.measure(send, [&] { reference.compile(); }));
    }
    state.SetIterationTime(samples.back() / 1000);
  }
  report_percentiles(state, samples);
  if (!repeat) pair.report(state);
}
void BM_VerifyCodeUncached(benchmark::State& state) { verify_code(state, false); }
void BM_VerifyCodeRepeat(benchmark::State& state) { verify_code(state, true); }
BENCHMARK(BM_VerifyCodeUncached)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyCodeRepeat)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
