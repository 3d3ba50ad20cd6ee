// Code verification of a typical 30-line agent script (static checks,
// translation and one real compile against the stub assembly of the bundled
// sample), and a path-oracle check answered from its cache; uncached checks
// through the warm compiler against the stub assembly of the large generated
// knowledge base and of one 16 times its size, taken in turn in one run.
#include "large_kb.h"
#include "scripts/build_csharp_stubs/stub_source.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "serve/compiler/compiler_check.h"
#include "serve/compiler/compiler_oracle.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace serve::compiler_check;
using namespace serve::compiler_oracle;

// No import: the runner's sandbox refuses imports, and the check says so.
const char* SCRIPT = R"(def run(app):
    """Create a part, check it and name it."""
    docs = app.Documents
    doc = docs.Add(4, True)
    if doc is None:
        return None
    doc3d = cast(doc, 'IZurazaDocument3D')
    part = doc3d.TopPart
    if part is None:
        return None
    if part:
        part.Update()
    if doc.DocumentType == 4:
        app.Visible = True
    else:
        app.Visible = False
    name = app.ApplicationName(True)
    if name == 'ZURAZA-3D':
        app.MessageBoxEx('Part ready\nnext step', 'BREVANE', 0)
    views = app.ActiveDocument
    if views != None:
        pass
    doc3d = cast(doc, 'IZurazaDocument3D')
    top = doc3d.TopPart
    if top is None:
        return None
    top.Update()
    return name
)";

// The stub source of `ix` in `dir`/stubs, compiled there when a compiler is found.
void write_stubs(const fs::path& dir, const serve::verify::Index& ix) {
  fs::create_directories(dir / "stubs");
  std::ofstream(dir / "stubs/ZurazaApiStubs.cs") << scripts::build_csharp_stubs::generate_source(ix);
  const auto compiler = scripts::build_csharp_stubs::find_csc(std::nullopt);
  if (compiler) {
    scripts::build_csharp_stubs::compile_stub(*compiler, dir / "stubs/ZurazaApiStubs.cs",
                                              dir / "stubs/ZurazaApiStubs.dll");
  }
}

struct Setup {
  fs::path dir;
  serve::verify::Index ix;
  std::unique_ptr<Toolchain> toolchain;

  Setup() : dir(fs::temp_directory_path() / ("brevane-bench-" + std::to_string(::getpid()))) {
    ix = serve::verify::Index::read(fs::path(BREVANE_SOURCE_DIR) / "data/graph/static_nodes.jsonl");
    write_stubs(dir, ix);
    ToolchainSetup setup;
    setup.env = brevane::runtime::env_from_map({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
                                                {"ZURAZA_STUBS_DIR", (dir / "stubs").string()}});
    setup.kb_dir = dir;
    toolchain = std::make_unique<Toolchain>(std::move(setup));
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// A generated knowledge base `scale` times the large default shape, its
// compiled stub assembly, and a toolchain whose checks go through a warm
// compiler of its own.
struct ScaledStubs {
  fs::path dir;
  bench::LargeKbSummary summary;
  serve::verify::Index ix;
  std::unique_ptr<Toolchain> toolchain;

  explicit ScaledStubs(std::size_t scale)
      : dir(fs::temp_directory_path() / ("brevane-bench-x" + std::to_string(scale) + "-" + std::to_string(::getpid()))) {
    bench::LargeKbShape shape;
    shape.interfaces *= scale;
    shape.enumerations *= scale;
    shape.coclasses *= scale;
    summary = bench::write_large_kb(dir, shape);
    ix = serve::verify::Index::read(dir / "graph/static_nodes.jsonl");
    write_stubs(dir, ix);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ToolchainSetup setup;
    setup.env = brevane::runtime::env_from_map({{"PATH", path}, {"ZURAZA_STUBS_DIR", (dir / "stubs").string()}});
    setup.kb_dir = dir;
    const auto mono = find_on_path({"mono"}, path);
    const auto mcs = find_on_path({"mcs"}, path);
    const fs::path helper = fs::path(BREVANE_RUNTIME_EXE).parent_path() / COMPILE_HELPER_FILE;
    if (mono && mcs && fs::exists(helper)) {
      setup.helper = std::make_shared<CompileHelper>(CompileHelperSetup{{mono->string(), helper.string()}});
      setup.helper_compiler = *mcs;
    }
    toolchain = std::make_unique<Toolchain>(std::move(setup));
  }
  ~ScaledStubs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // A new script each time (no cache answers it), reading a member of a
  // generated interface; the compile is the check's cost.
  CodeVerification check(int variant) const {
    const std::string code = "def run(app):\n    doc = app.ActiveDocument\n    name = doc.Name\n    if name == '" +
                             std::to_string(variant) + "':\n        return cast(doc, '" + summary.some_interface +
                             "')\n    return name\n";
    const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
    return check_code_compiler(ix, code, {toolchain.get(), default_cast_qi_verified, no_rows});
  }
};

void BM_VerifyTypicalScript(benchmark::State& state) {
  auto& s = setup();
  if (!s.toolchain->compiler_available().available) {
    state.SkipWithError("no C# compiler");
    return;
  }
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  for (auto _ : state) {
    auto result = check_code_compiler(s.ix, SCRIPT, {s.toolchain.get(), default_cast_qi_verified, no_rows});
    if (!result.transpiled || !result.diagnostics.empty()) state.SkipWithError("the script did not verify cleanly");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_VerifyTypicalScript)->Unit(benchmark::kMillisecond);

// A translatable script of about `bytes` bytes: assignments, member reads
// and ifs, with a string cast now and then.
std::string large_script(std::size_t bytes) {
  std::string code = "def run(app):\n    doc = app.ActiveDocument\n";
  for (std::size_t i = 0; code.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: code += "    name_" + n + " = doc.Name\n"; break;
      case 1: code += "    if doc is not None:\n        part_" + n + " = app.ActiveDocument\n"; break;
      case 2: code += "    d3_" + n + " = cast(doc, 'IZurazaDocument3D')\n"; break;
      default: code += "    visible_" + n + " = app.Visible\n"; break;
    }
  }
  return code + "    return doc\n";
}

// The static checks and the translation of a script of 128 KiB to 1 MiB,
// without a compile: time grows linearly with the size (the complexity row).
void BM_CheckLargeScriptWithoutCompile(benchmark::State& state) {
  auto& s = setup();
  const std::string code = large_script(static_cast<std::size_t>(state.range(0)) * 1024);
  const auto none = Toolchain(ToolchainSetup{});
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  for (auto _ : state) {
    auto result = check_code_compiler(s.ix, code, {&none, default_cast_qi_verified, no_rows});
    if (!result.transpiled) state.SkipWithError("the script was not translated");
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckLargeScriptWithoutCompile)
    ->RangeMultiplier(2)
    ->Range(128, 1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_TranslateTypicalScript(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(transpile_to_csharp(s.ix, SCRIPT));
}
BENCHMARK(BM_TranslateTypicalScript)->Unit(benchmark::kMicrosecond);

// Uncached checks against the 16-times knowledge base's stubs beside the
// same checks against the large one's, in turn: p50_ms is the 16-times one,
// kb_1x_p50_ms the large one, x_kb_1x their ratio.
void BM_VerifyUncachedLargeKbStubs16xBeside1x(benchmark::State& state) {
  static const ScaledStubs large(1);
  static const ScaledStubs huge(16);
  if (huge.toolchain->checks_through() != CHECKS_BY_WARM_COMPILER ||
      large.toolchain->checks_through() != CHECKS_BY_WARM_COMPILER) {
    return state.SkipWithError("no warm compiler (mono, mcs and the runtime folder's helper are needed)");
  }
  int variant = 0;
  for (const ScaledStubs* kb : {&large, &huge}) {
    if (!kb->check(++variant).transpiled) return state.SkipWithError("the script was not translated");
  }
  bench::SideBySide pair("kb_1x");
  for (auto _ : state) {
    const double ms = pair.measure([&] { benchmark::DoNotOptimize(huge.check(++variant)); },
                                   [&] { benchmark::DoNotOptimize(large.check(++variant)); });
    state.SetIterationTime(ms / 1000);
  }
  pair.report(state);
  state.counters["stub_mb_16x"] =
      static_cast<double>(fs::file_size(huge.dir / "stubs/ZurazaApiStubs.dll")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_VerifyUncachedLargeKbStubs16xBeside1x)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CachedPathOracleCheck(benchmark::State& state) {
  auto& s = setup();
  if (!s.toolchain->compiler_available().available) {
    state.SkipWithError("no C# compiler");
    return;
  }
  OracleCacheSetup cache_setup;
  cache_setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", (s.dir / "cache.jsonl").string()}});
  cache_setup.root = s.dir;
  cache_setup.backend = [] { return std::string("stubs"); };
  OracleCache cache(std::move(cache_setup));
  CompilerOracle oracle(*s.toolchain, cache, brevane::runtime::env_from_map({}));
  auto step = [](const char* kind, const char* from, const char* member, const char* to) {
    serve::graph_search::PathStep st;
    st.kind = kind;
    st.from = from;
    st.member = member;
    st.to = to;
    return st;
  };
  const std::vector<Path> paths = {
      {step("property_get", "IApplication", "ActiveDocument", "IZurazaDocument"),
       step("cast", "IZurazaDocument", "cast(_, 'IZurazaDocument3D')", "IZurazaDocument3D"),
       step("property_get", "IZurazaDocument3D", "TopPart", "IPart7")},
      {step("property_get", "IApplication", "Documents", "IDocuments")}};
  oracle.check_paths(s.ix, paths);  // fills the cache
  for (auto _ : state) {
    auto results = oracle.check_paths(s.ix, paths);
    if (results.begin()->second.status != "cached") state.SkipWithError("not answered from the cache");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_CachedPathOracleCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
