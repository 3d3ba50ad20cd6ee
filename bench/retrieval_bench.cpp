// Retrieval benchmarks over the synthetic large knowledge base: corpus build,
// BM25 and default hybrid builds and queries, and BM25 query time side by
// side with Xapian (BM25Weight, k1 1.5, b 0.75) indexing the same corpus
// texts as the same domain-tokenizer terms, so both engines score the same
// postings.
#include "large_kb.h"

#include "serve/retrieval/aliases.h"
#include "serve/retrieval/bm25.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/graph_hints.h"
#include "serve/retrieval/hybrid.h"
#include "serve/retrieval/tokenizer.h"

#include <benchmark/benchmark.h>
#include <xapian.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ss = serve::semantic_search;

// The knowledge base, written once per process into a temporary folder.
struct LargeKb : bench::TemporaryLargeKb {
  ss::KbFiles files;

  LargeKb() : TemporaryLargeKb("retrieval-kb"), files(ss::KbFiles::in(dir)) {}
};

const LargeKb& large_kb() {
  static const LargeKb kb;
  return kb;
}

const ss::DocList& corpus() {
  static const ss::DocList docs = ss::read_corpus(ss::DEFAULT_KINDS(), large_kb().files);
  return docs;
}

// Tasks in both languages, plus names that occur in the generated KB.
const std::vector<std::string>& tasks() {
  static const std::vector<std::string> list = [] {
    const auto& s = large_kb().summary;
    return std::vector<std::string>{
        "Заполни основную надпись чертежа",
        "Create a sketch on the part",
        "save the active document",
        "Получи имя верхней детали",
        "get " + s.some_member + " of " + s.some_interface,
        "set the value of " + s.some_enumeration,
    };
  }();
  return list;
}

const ss::Bm25Backend& bm25() {
  static const ss::Bm25Backend backend = [] {
    ss::Bm25Backend b;
    b.build(corpus());
    return b;
  }();
  return backend;
}

ss::HybridArgs hybrid_args() {
  ss::HybridArgs args;
  args.edges_path = large_kb().files.edges;
  args.validated = std::make_shared<const ss::ValidatedSymbols>(
      serve::graph_search::read_validated_symbols(large_kb().files.validation_results));
  return args;
}

const ss::HybridBackend& hybrid() {
  static const std::unique_ptr<ss::HybridBackend> backend = [] {
    auto h = std::make_unique<ss::HybridBackend>(hybrid_args());
    h->build(corpus());
    return h;
  }();
  return *backend;
}

// The same documents in a Xapian glass database (Xapian's default backend)
// beside the knowledge base: one term per token occurrence, so
// within-document frequencies and lengths match BM25's.
void index_into_xapian(const fs::path& folder) {
  Xapian::WritableDatabase w(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
  for (const auto& doc : *corpus()) {
    Xapian::Document xdoc;
    for (const auto& token : ss::tokenize(doc.text)) xdoc.add_term(token);
    xdoc.set_data(doc.symbol);
    w.add_document(xdoc);
  }
  w.commit();
}

const Xapian::Database& xapian() {
  static const Xapian::Database db = [] {
    const fs::path folder = large_kb().dir / "xapian";
    index_into_xapian(folder);
    return Xapian::Database(folder.string());
  }();
  return db;
}

Xapian::MSet xapian_query(const Xapian::Database& db, const std::string& text, int k) {
  std::vector<std::string> terms = ss::tokenize(ss::_query_text(text));
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.5, 0, 1, 0.75, 0.0));
  return enquire.get_mset(0, static_cast<Xapian::doccount>(k));
}

void corpus_counters(benchmark::State& state) {
  state.counters["docs"] = static_cast<double>(corpus()->size());
}

void BM_CorpusBuild(benchmark::State& state) {
  const auto& kb = large_kb();
  for (auto _ : state) {
    auto docs = ss::read_corpus(ss::DEFAULT_KINDS(), kb.files);
    benchmark::DoNotOptimize(docs.get());
  }
  corpus_counters(state);
}
BENCHMARK(BM_CorpusBuild)->Unit(benchmark::kMillisecond);

// Each build gets a corpus copy of its own: the index of a corpus that is
// already indexed is shared, not built again.
void BM_Bm25Build(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = std::make_unique<ss::Bm25Backend>();
    const ss::DocList docs = ss::make_doc_list(*corpus());
    state.ResumeTiming();
    backend->build(docs);
    benchmark::DoNotOptimize(backend->n());
    state.PauseTiming();
    backend.reset();
    state.ResumeTiming();
  }
  corpus_counters(state);
  state.counters["postings"] = bm25().stats()["postings"].get<double>();
}
BENCHMARK(BM_Bm25Build)->Unit(benchmark::kMillisecond);

void BM_XapianBuild(benchmark::State& state) {
  const fs::path folder = large_kb().dir / "xapian-build";
  for (auto _ : state) index_into_xapian(folder);
  corpus_counters(state);
}
BENCHMARK(BM_XapianBuild)->Unit(benchmark::kMillisecond);

void BM_HybridBuild(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    ss::HybridBackend backend(hybrid_args());
    backend.build(docs);
    benchmark::DoNotOptimize(backend.hints().node_count());
  }
  corpus_counters(state);
}
BENCHMARK(BM_HybridBuild)->Unit(benchmark::kMillisecond);

// The graph signals alone: member links of the corpus and the edge file.
void BM_GraphHintsBuild(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(ss::graph_hints_for(docs, large_kb().files.edges).node_count());
  corpus_counters(state);
}
BENCHMARK(BM_GraphHintsBuild)->Unit(benchmark::kMillisecond);

// One task per iteration, cycling through tasks().
template <class Run>
void over_tasks(benchmark::State& state, Run&& run) {
  const auto& list = tasks();
  std::size_t i = 0;
  for (auto _ : state) {
    run(list[i]);
    i = (i + 1) % list.size();
  }
  corpus_counters(state);
}

// Mean number of postings a task's distinct query terms hold: the work of
// one query under either engine.
double postings_per_task() {
  double total = 0.0;
  for (const auto& task : tasks()) {
    std::vector<std::string> terms = ss::tokenize(ss::_query_text(task));
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    for (const auto& term : terms) total += bm25().df(term);
  }
  return total / static_cast<double>(tasks().size());
}

void BM_Bm25Query(benchmark::State& state) {
  const auto& backend = bm25();
  const auto k = state.range(0);
  over_tasks(state, [&](const std::string& task) { benchmark::DoNotOptimize(backend.query(task, k)); });
  state.counters["postings_per_query"] = postings_per_task();
}
BENCHMARK(BM_Bm25Query)->Arg(8)->Arg(120)->Unit(benchmark::kMicrosecond);

void BM_XapianBm25Query(benchmark::State& state) {
  const auto& db = xapian();
  const auto k = static_cast<int>(state.range(0));
  over_tasks(state, [&](const std::string& task) { benchmark::DoNotOptimize(xapian_query(db, task, k)); });
}
BENCHMARK(BM_XapianBm25Query)->Arg(8)->Arg(120)->Unit(benchmark::kMicrosecond);

void BM_HybridQuery(benchmark::State& state) {
  const auto& backend = hybrid();
  over_tasks(state, [&](const std::string& task) { benchmark::DoNotOptimize(backend.query(task, 8)); });
}
BENCHMARK(BM_HybridQuery)->Unit(benchmark::kMicrosecond);

// The hybrid backend with its personalised PageRank switched on (8 rounds,
// at most 900 nodes per round), which runs over the sparse link lists.
void BM_HybridQueryPageRank(benchmark::State& state) {
  static const std::unique_ptr<ss::HybridBackend> backend = [] {
    ::setenv("ZURAZA_HYBRID_PPR", "1", 1);
    auto h = std::make_unique<ss::HybridBackend>(hybrid_args());
    ::unsetenv("ZURAZA_HYBRID_PPR");
    h->build(corpus());
    return h;
  }();
  over_tasks(state, [&](const std::string& task) { benchmark::DoNotOptimize(backend->query(task, 8)); });
  state.counters["graph_nodes"] = static_cast<double>(backend->hints().node_count());
}
BENCHMARK(BM_HybridQueryPageRank)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
