// One POST /v1/context answer (the handler's work beneath the envelope, and
// once the whole route in process):
// hybrid retrieval, the grounding context payload with its semantic section,
// and the compiler rerank with its verdicts cached, uncached (a fresh verdict
// cache on every iteration, so each answer compiles its probes) and switched
// off, over the bundled sample or the large generated knowledge base.
//
//   build/bench/bench_context              # the sample knowledge base
//   build/bench/bench_context --kb=large   # bench::write_large_kb, C# stubs compiled first
//
// The service settings are read once per process, so one run serves one
// knowledge base.
#include "large_kb.h"

#include "brevane/runtime/environment.h"

#include "scripts/build_csharp_stubs/stub_source.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "serve/compiler/compiler_oracle.h"
#include "serve/compiler/toolchain.h"
#include "serve/context/context_endpoint.h"
#include "serve/context/path_oracle.h"
#include "serve/foundation/config.h"
#include "serve/graph/transition_graph.h"
#include "serve/http/api.h"
#include "brevane/net/app/in_process_client.h"
#include "serve/index/index.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/factory.h"
#include "serve/retrieval/graph_hints.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace co = serve::compiler_oracle;
using serve::api::ContextRequest;
using serve::graph_search::CompilerPathOracle;

const char* TASK = "Create a sketch in a part document";

fs::path scratch_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("brevane-bench-context-" + std::to_string(::getpid()));
  return dir;
}

// The large knowledge base with the stub assembly its compiler checks need.
void write_large_kb_with_stubs(const fs::path& kb) {
  bench::write_large_kb(kb);
  const auto ix = serve::verify::Index::read(kb / "graph" / "static_nodes.jsonl");
  fs::create_directories(kb / "stubs");
  std::ofstream(kb / "stubs" / "ZurazaApiStubs.cs") << scripts::build_csharp_stubs::generate_source(ix);
  if (const auto compiler = scripts::build_csharp_stubs::find_csc(std::nullopt)) {
    scripts::build_csharp_stubs::compile_stub(*compiler, kb / "stubs" / "ZurazaApiStubs.cs",
                                              kb / "stubs" / "ZurazaApiStubs.dll");
  }
}

// The compiler oracle over a verdict cache in a file of its own; `renew`
// replaces both by new ones over a new, empty file (the compiler found
// again outside the timing), so the next check compiles every probe.
class BenchOracle {
 public:
  explicit BenchOracle(std::string name) : name_(std::move(name)) { renew(); }

  void renew() {
    const auto file = scratch_dir() / (name_ + "-" + std::to_string(++generation_) + ".jsonl");
    co::OracleCacheSetup setup;
    setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", file.string()}});
    const auto& settings = serve::config::settings();
    setup.root = scratch_dir();
    setup.graph_manifest = settings.GRAPH_MANIFEST;
    setup.graph_nodes = settings.GRAPH_NODES;
    setup.graph_edges = settings.GRAPH_EDGES;
    setup.backend = [] { return serve::compiler_check::_compiler_backend(); };
    path_oracle_.reset();
    oracle_.reset();
    cache_ = std::make_unique<co::OracleCache>(std::move(setup));
    oracle_ = std::make_unique<co::CompilerOracle>(serve::compiler_check::process_toolchain(), *cache_);
    oracle_->_compiler_available_cached();
    oracle_->_compiler_prefix();
    path_oracle_ = std::make_unique<CompilerPathOracle>(*oracle_);
  }
  const CompilerPathOracle& oracle() const { return *path_oracle_; }
  bool compiler_available() { return oracle_->_compiler_available_cached().available; }

 private:
  std::string name_;
  int generation_ = 0;
  std::unique_ptr<co::OracleCache> cache_;
  std::unique_ptr<co::CompilerOracle> oracle_;
  std::unique_ptr<CompilerPathOracle> path_oracle_;
};

// An oracle with the rerank switched off.
class NoOracle final : public serve::graph_search::PathOracle {
 public:
  bool enabled() const override { return false; }
  std::int64_t top() const override { return 1; }
  co::OracleResults check(const serve::verify::Index&, const std::vector<co::Path>&, std::string_view) const override {
    return {};
  }
};

struct Service {
  serve::verify::Index index = serve::verify::Index::load();
  serve::graph_search::TransitionGraph graph = serve::graph_search::TransitionGraph::load();
  std::shared_ptr<const serve::semantic_search::Retriever> hybrid = [] {
    std::shared_ptr<serve::semantic_search::Retriever> r = serve::semantic_search::make_retriever("hybrid");
    r->build(serve::semantic_search::load_corpus());
    return r;
  }();

  serve::api::RetrieverSource source() const {
    return [this](const std::string&, const std::string&) { return hybrid; };
  }
};

const Service& service() {
  static const Service instance;
  return instance;
}

ContextRequest request() {
  ContextRequest r;
  r.query = TASK;
  return r;
}

// `oracle` gives the oracle of each answer; `renew_each` (when set) is
// called before each timed answer, outside the timing.
template <class OracleOf, class Renew>
void run(benchmark::State& state, OracleOf oracle, Renew renew_each) {
  const auto& s = service();
  serve::graph_search::ContextSources sources;
  sources.oracle = &oracle();
  const auto req = request();
  // One answer outside the timing: fills the corpus and symbol caches and,
  // for the cached case, the verdicts.
  auto first = serve::api::context_answer(req, s.index, s.graph, s.source(), sources);
  std::size_t verdicts = 0;
  for (const auto& record : first["paths_structured"]) verdicts += record["compiler"] != "unknown";
  for (auto _ : state) {
    state.PauseTiming();
    renew_each();
    sources.oracle = &oracle();
    state.ResumeTiming();
    auto answer = serve::api::context_answer(req, s.index, s.graph, s.source(), sources);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["verdicts"] = static_cast<double>(verdicts);
  state.counters["paths"] = static_cast<double>(first["paths_structured"].size());
  state.counters["context_chars"] = first["summary"]["context_chars"].get<double>();
}

void skip_without_compiler(benchmark::State& state, BenchOracle& oracle) {
  if (!oracle.compiler_available()) state.SkipWithError("no C# compiler: verdicts stay unknown");
}

void BM_ContextAnswerRerankCached(benchmark::State& state) {
  static BenchOracle oracle("cached");
  skip_without_compiler(state, oracle);
  run(state, [] () -> const serve::graph_search::PathOracle& { return oracle.oracle(); }, [] {});
}
BENCHMARK(BM_ContextAnswerRerankCached)->Unit(benchmark::kMillisecond);

void BM_ContextAnswerRerankUncached(benchmark::State& state) {
  static BenchOracle oracle("uncached");
  skip_without_compiler(state, oracle);
  run(state, [] () -> const serve::graph_search::PathOracle& { return oracle.oracle(); }, [] { oracle.renew(); });
}
BENCHMARK(BM_ContextAnswerRerankUncached)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ContextAnswerRerankOff(benchmark::State& state) {
  static const NoOracle oracle;
  run(state, [] () -> const serve::graph_search::PathOracle& { return oracle; }, [] {});
}
BENCHMARK(BM_ContextAnswerRerankOff)->Unit(benchmark::kMillisecond);

// The whole route through the service's App in process (pipeline, key
// check, body record, answer record) with the process's retriever cache and
// compiler oracle, its verdicts cached after the first answer.
void BM_ContextRouteInProcess(benchmark::State& state) {
  static serve::api::ContextService context_service([] {
    auto options = serve::api::ServiceOptions::from_settings();
    options.api_key.reset();
    options.idle_timeout_s = 0;
    options.event_log = serve::events::EventLog({}, false);
    options.exit_process = [](int) {};
    return options;
  }());
  brevane::net::InProcessClient client(context_service.app());
  const nlohmann::ordered_json body = {{"task", TASK}};
  if (client.post_json("/v1/context", body).status != 200) state.SkipWithError("the route failed");
  for (auto _ : state) {
    auto response = client.post_json("/v1/context", body);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ContextRouteInProcess)->Unit(benchmark::kMillisecond);

// The parts of one answer: the graph hints its semantic section builds over
// the retriever's documents, and one hybrid query.
void BM_SemanticGraphHints(benchmark::State& state) {
  const auto& s = service();
  const serve::semantic_search::DocList docs(s.hybrid, &s.hybrid->docs());
  for (auto _ : state) benchmark::DoNotOptimize(serve::semantic_search::graph_hints_for(docs));
  state.counters["docs"] = static_cast<double>(docs->size());
}
BENCHMARK(BM_SemanticGraphHints)->Unit(benchmark::kMillisecond);

void BM_HybridQuery(benchmark::State& state) {
  const auto& s = service();
  for (auto _ : state) benchmark::DoNotOptimize(s.hybrid->query(TASK, 8));
}
BENCHMARK(BM_HybridQuery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool large = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kb=large") == 0) {
      large = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  fs::create_directories(scratch_dir());
  // Removes the scratch folder however main ends.
  struct Scratch {
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(scratch_dir(), ignored);
    }
  } scratch;
  const fs::path kb = large ? scratch_dir() / "kb" : fs::path(BREVANE_SOURCE_DIR) / "data";
  if (large) {
    try {
      write_large_kb_with_stubs(kb);
    } catch (const std::exception& error) {
      std::cerr << "bench_context: cannot prepare the large knowledge base: " << error.what() << "\n";
      return 1;
    }
  }
  ::setenv("ZURAZA_KB", kb.c_str(), 1);
  ::unsetenv("ZURAZA_COMPILER_RERANK");
  ::unsetenv("ZURAZA_SEMANTIC");
  benchmark::AddCustomContext("knowledge_base", large ? "large (generated)" : "sample");
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
