// Code verification of a typical 30-line agent script (static checks,
// translation and one real compile against the stub assembly of the bundled
// sample), and a path-oracle check answered from its cache.
#include "scripts/build_csharp_stubs/stub_source.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "serve/compiler/compiler_check.h"
#include "serve/compiler/compiler_oracle.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace serve::compiler_check;
using namespace serve::compiler_oracle;

const char* SCRIPT = R"(import win32com.client

def run(app):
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

struct Setup {
  fs::path dir;
  serve::verify::Index ix;
  std::unique_ptr<Toolchain> toolchain;

  Setup() : dir(fs::temp_directory_path() / ("brevane-bench-" + std::to_string(::getpid()))) {
    ix = serve::verify::Index::read(fs::path(BREVANE_SOURCE_DIR) / "data/graph/static_nodes.jsonl");
    fs::create_directories(dir / "stubs");
    std::ofstream(dir / "stubs/ZurazaApiStubs.cs") << scripts::build_csharp_stubs::generate_source(ix);
    const auto compiler = scripts::build_csharp_stubs::find_csc(std::nullopt);
    if (compiler) {
      scripts::build_csharp_stubs::compile_stub(*compiler, dir / "stubs/ZurazaApiStubs.cs",
                                                dir / "stubs/ZurazaApiStubs.dll");
    }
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

void BM_TranslateTypicalScript(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(transpile_to_csharp(s.ix, SCRIPT));
}
BENCHMARK(BM_TranslateTypicalScript)->Unit(benchmark::kMicrosecond);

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
