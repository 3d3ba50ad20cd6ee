// Search cost as the corpus grows (build/bench/bench_search_rows): the large
// generated knowledge base at 1x, 4x and 16x its default shape.
//   - BM_Bm25AtScale/S: one BM25 query (k 8) of the backend beside Xapian
//     (BM25Weight k1 1.5, b 0.75, over the same domain-tokenizer terms);
//     counters give both medians, the ratio, and the share of the backend's
//     top hits that are Xapian's (1 = all).
//   - BM_HybridAtScale/S: one default hybrid query (k 8) at S beside the
//     same query at 1x.
// The tasks are the retrieval benchmark's; every figure is a median of the
// tasks taken in turn, subject and reference side by side.
#include "large_kb.h"
#include "side_by_side.h"

#include "serve/graph/validated_symbols.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/bm25.h"
#include "serve/retrieval/bm25_top_k.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/hybrid.h"
#include "serve/retrieval/tokenizer.h"

#include <benchmark/benchmark.h>
#include <xapian.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ss = serve::semantic_search;

constexpr std::int64_t K = 8;

// One scale's knowledge base, corpus and engines, built on first use.
struct Scale {
  bench::TemporaryLargeKb kb;
  ss::KbFiles files;
  ss::DocList docs;
  ss::Bm25Backend bm25;
  std::shared_ptr<const ss::Bm25Index> index;  // the same corpus, for the two searches alone
  std::unique_ptr<Xapian::Database> xapian;
  std::unique_ptr<ss::HybridBackend> hybrid;

  explicit Scale(std::size_t factor)
      : kb("search-rows-" + std::to_string(factor), bench::LargeKbShape{}.scaled(factor)),
        files(ss::KbFiles::in(kb.dir)),
        docs(ss::read_corpus(ss::DEFAULT_KINDS(), files)) {
    bm25.build(docs);
    index = ss::build_bm25_index(docs, bm25.k1(), bm25.b());
  }

  const Xapian::Database& xapian_db() {
    if (!xapian) {
      const std::string folder = (kb.dir / "xapian").string();
      Xapian::WritableDatabase w(folder, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      for (const auto& doc : *docs) {
        Xapian::Document xdoc;
        for (const auto& token : ss::tokenize(doc.text)) xdoc.add_term(token);
        xdoc.set_data(doc.symbol);
        w.add_document(xdoc);
      }
      w.commit();
      xapian = std::make_unique<Xapian::Database>(folder);
    }
    return *xapian;
  }

  const ss::HybridBackend& hybrid_backend() {
    if (!hybrid) {
      ss::HybridArgs args;
      args.edges_path = files.edges;
      args.validated = std::make_shared<const ss::ValidatedSymbols>(
          serve::graph_search::read_validated_symbols(files.validation_results));
      hybrid = std::make_unique<ss::HybridBackend>(std::move(args));
      hybrid->build(docs);
    }
    return *hybrid;
  }
};

Scale& scale(std::size_t factor) {
  static std::map<std::size_t, std::unique_ptr<Scale>> scales;
  auto& slot = scales[factor];
  if (!slot) slot = std::make_unique<Scale>(factor);
  return *slot;
}

std::vector<std::string> tasks(const Scale& s) {
  const auto& names = s.kb.summary;
  return {"Заполни основную надпись чертежа", "Create a sketch on the part", "save the active document",
          "Получи имя верхней детали", "get " + names.some_member + " of " + names.some_interface,
          "set the value of " + names.some_enumeration};
}

// The backend's query terms, as its own query makes them.
std::vector<ss::QueryTerm> query_terms(const Scale& s, const std::string& task) {
  std::vector<ss::QueryTerm> terms;
  const double n = static_cast<double>(s.index->doc_len.size());
  for (const auto& token : ss::tokenize(ss::_query_text(task))) {
    const std::uint32_t term = s.index->terms.find(token);
    if (term == serve::TextTable::NONE) continue;
    if (std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return t.term == term; })) continue;
    const double df = s.index->starts[term + 1] - s.index->starts[term];
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    if (idf > 0.0) terms.push_back({term, idf});
  }
  return terms;
}

std::vector<std::string> xapian_top(const Xapian::Database& db, const std::string& task) {
  std::vector<std::string> terms = ss::tokenize(ss::_query_text(task));
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.5, 0, 1, 0.75, 0.0));
  std::vector<std::string> out;
  const Xapian::MSet found = enquire.get_mset(0, static_cast<Xapian::doccount>(K));
  for (auto it = found.begin(); it != found.end(); ++it) out.push_back(it.get_document().get_data());
  return out;
}

// Share of `got`'s symbols that `wanted` also has.
double agreement(const std::vector<std::string>& got, const std::vector<std::string>& wanted) {
  if (got.empty()) return wanted.empty() ? 1.0 : 0.0;
  std::size_t same = 0;
  for (const auto& symbol : got) same += std::find(wanted.begin(), wanted.end(), symbol) != wanted.end();
  return static_cast<double>(same) / static_cast<double>(got.size());
}

void BM_Bm25AtScale(benchmark::State& state) {
  Scale& s = scale(static_cast<std::size_t>(state.range(0)));
  const auto& db = s.xapian_db();
  const auto list = tasks(s);
  bench::SideBySide beside_xapian("xapian");
  double xapian_same = 0;
  std::size_t i = 0, rounds = 0;
  for (auto _ : state) {
    const std::string& task = list[i++ % list.size()];
    std::vector<ss::Hit> hits;
    std::vector<std::string> from_xapian;
    const double ms = beside_xapian.measure([&] { hits = s.bm25.query(task, K); },
                                            [&] { from_xapian = xapian_top(db, task); });
    std::vector<std::string> got;
    for (const auto& hit : hits) got.push_back(hit.symbol);
    xapian_same += agreement(got, from_xapian);
    ++rounds;
    state.SetIterationTime(ms / 1000);
  }
  beside_xapian.report(state);
  state.counters["docs"] = static_cast<double>(s.docs->size());
  state.counters["top_in_xapian"] = xapian_same / static_cast<double>(rounds);
}
BENCHMARK(BM_Bm25AtScale)->Arg(1)->Arg(4)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// The pruned and the exhaustive search alone over the same query terms
// (BM_Bm25TopKPruned/S/K beside BM_Bm25TopKExhaustive/S/K).
template <bool Pruned>
void BM_Bm25TopK(benchmark::State& state) {
  Scale& s = scale(static_cast<std::size_t>(state.range(0)));
  std::vector<std::vector<ss::QueryTerm>> queries;
  for (const auto& task : tasks(s)) queries.push_back(query_terms(s, task));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& terms = queries[i++ % queries.size()];
    const auto k = static_cast<std::size_t>(state.range(1));
    benchmark::DoNotOptimize(Pruned ? ss::top_k_pruned(*s.index, terms, k) : ss::top_k_exhaustive(*s.index, terms, k));
  }
}
// Scale and k: 8 as a search asks, 120 as the hybrid backend's lexical pool.
BENCHMARK(BM_Bm25TopK<true>)->Name("BM_Bm25TopKPruned")->ArgsProduct({{1, 4}, {8, 120}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bm25TopK<false>)
    ->Name("BM_Bm25TopKExhaustive")
    ->ArgsProduct({{1, 4}, {8, 120}})
    ->Unit(benchmark::kMicrosecond);

void BM_HybridAtScale(benchmark::State& state) {
  const auto& subject = scale(static_cast<std::size_t>(state.range(0))).hybrid_backend();
  Scale& one = scale(1);
  const auto& reference = one.hybrid_backend();
  const auto list = tasks(one);
  bench::SideBySide pair("at_1x");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& task = list[i++ % list.size()];
    const double ms = pair.measure([&] { benchmark::DoNotOptimize(subject.query(task, K)); },
                                   [&] { benchmark::DoNotOptimize(reference.query(task, K)); });
    state.SetIterationTime(ms / 1000);
  }
  pair.report(state);
  state.counters["docs"] = static_cast<double>(scale(static_cast<std::size_t>(state.range(0))).docs->size());
}
BENCHMARK(BM_HybridAtScale)->Arg(16)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
