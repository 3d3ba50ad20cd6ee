// The COM client stand-in's cost per call against a running simulator: an
// attach, a property read, a method call, and a property read through the
// Python modules of the embedded interpreter.
#include "runner_service/com/client.h"
#include "runner_service/com/python_modules.h"
#include "serve/python/interpreter.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace runner_service::com;

// A throw-away application folder over the build's runtime and the sample
// knowledge base, with its simulator stopped at the end.
struct BenchApp {
  BenchApp() {
    char pattern[] = "/tmp/com_bench_XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directory_symlink(fs::path(BREVANE_APP_DIR) / "brevane-runtime", dir / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", dir / "data");
    endpoint = endpoint_for(dir);
    ::setenv("ZURAZA_APP_DIR", dir.c_str(), 1);
    Dispatch app = dispatch("ZURAZA.Application.7", endpoint, {});
    app.get("Documents").as_dispatch().call("Add", {4, true});
  }
  ~BenchApp() {
    stop_simulator(endpoint);
    fs::remove_all(dir);
  }
  fs::path dir;
  SimulatorEndpoint endpoint;
};

BenchApp& bench_app() {
  static BenchApp app;
  return app;
}

void BM_Attach(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dispatch("ZURAZA.Application.7", bench_app().endpoint, {}));
}
BENCHMARK(BM_Attach);

void BM_PropertyGet(benchmark::State& state) {
  Dispatch docs = dispatch("ZURAZA.Application.7", bench_app().endpoint, {}).get("Documents").as_dispatch();
  for (auto _ : state) benchmark::DoNotOptimize(docs.get("Count"));
}
BENCHMARK(BM_PropertyGet);

void BM_MethodCall(benchmark::State& state) {
  Dispatch docs = dispatch("ZURAZA.Application.7", bench_app().endpoint, {}).get("Documents").as_dispatch();
  for (auto _ : state) benchmark::DoNotOptimize(docs.call("Item", {0}));
}
BENCHMARK(BM_MethodCall);

void BM_PythonPropertyGet(benchmark::State& state) {
  bench_app();
  register_python_modules();
  serve::python::GilLock gil;
  pybind11::object docs =
      pybind11::module_::import("win32com.client").attr("Dispatch")("ZURAZA.Application.7").attr("Documents");
  for (auto _ : state) {
    pybind11::object count = docs.attr("Count");
    benchmark::DoNotOptimize(count.ptr());
  }
}
BENCHMARK(BM_PythonPropertyGet);

}  // namespace

BENCHMARK_MAIN();
