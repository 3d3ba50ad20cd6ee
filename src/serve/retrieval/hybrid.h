// The default retrieval backend: weighted reciprocal-rank fusion of BM25
// rankings over several query variants (and dense rankings when its dense
// half is switched on; off by default), reshaped by structural, intent and
// validated-symbol boosts, optional personalised PageRank and graph expansion
// (owners, return types, neighbours, members of types), then mapped into
// 0..score_cap.
//
//   HybridBackend hybrid;                 // settings read from ZURAZA_HYBRID_*
//   hybrid.build(load_corpus());
//   hybrid.query("Заполни основную надпись чертежа", 8);
//
// build() must finish before the backend is shared; then any number of
// threads may query it. The dense state (available, error) is the only thing
// a query may change; it is guarded by a lock.
#pragma once

#include "serve/graph/string_hash.h"
#include "serve/graph/validated_symbols.h"
#include "serve/retrieval/bm25.h"
#include "serve/retrieval/graph_hints.h"
#include "serve/retrieval/retriever.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace serve::semantic_search {

namespace fs = std::filesystem;

using ValidatedSymbols = serve::graph_search::ValidatedSymbols;

inline constexpr const char* DEFAULT_HYBRID_MODEL = "sentence-transformers/all-MiniLM-L6-v2";

// Constructor arguments; the first six numbers are defaults that the
// ZURAZA_HYBRID_* variables of the same name override.
struct HybridArgs {
  std::unique_ptr<Retriever> dense;  // null: a LlamaCppBackend for model_ref
  std::string model_ref = DEFAULT_HYBRID_MODEL;
  std::int64_t rrf_k = 60;
  double bm25_weight = 1.2;
  double dense_weight = 3.0;
  std::int64_t pool_mult = 15;
  std::int64_t expand_per_hit = 5;
  double validation_weight = 0.02;
  // The knowledge base's edge file for the graph signals (empty: configured).
  fs::path edges_path;
  // The validated symbols (null: the process's _validated_symbols()).
  std::shared_ptr<const ValidatedSymbols> validated;
};

// The settings as the constructor read them.
struct HybridSettings {
  std::int64_t rrf_k;
  double bm25_weight;
  double dense_weight;
  std::int64_t pool_mult;
  std::int64_t expand_per_hit;
  double validation_weight;
  bool multi_query;
  bool dense_multi_query;
  bool disable_dense;
  bool zero_embed_fallback;
  bool ppr_enabled;
  std::int64_t ppr_iterations;
  double ppr_damping;
  double ppr_weight;
  std::int64_t ppr_max_nodes;
  std::int64_t expand_seed_limit;
};

// The validated Owner.Member symbols of the configured knowledge base, loaded
// once per process; any failure gives (and caches) the empty set.
std::shared_ptr<const ValidatedSymbols> _validated_symbols();

// Insertion-ordered accumulator symbol -> (score, Hit).
class Accumulator {
 public:
  struct Entry {
    double score;
    Hit hit;
  };
  const Entry* find(std::string_view symbol) const;
  // Keep-the-best merge: replaces score and Hit when new or strictly higher.
  void add(const Hit& hit, double score);
  // Summing merge: the first Hit stored for a symbol stays.
  void accumulate(const Hit& hit, double delta);
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  serve::graph_search::StringMap<std::size_t> positions_;
};

inline void _add(Accumulator& acc, const Hit& hit, double score) { acc.add(hit, score); }
inline void _accumulate(Accumulator& acc, const Hit& hit, double delta) { acc.accumulate(hit, delta); }

// What the lexical half builds over one corpus and edge file. Hybrid
// backends over the same corpus and edge file share one (they differ only in
// their dense half), so a second model costs no second index.
struct LexicalIndex {
  Bm25Backend bm25;
  GraphHints hints;
  std::optional<fs::file_time_type> edges_written;  // of the edge file read, when it could be stated
};

class HybridBackend final : public Retriever {
 public:
  explicit HybridBackend(HybridArgs args = {});

  // "hybrid:" followed by the model reference.
  std::string name() const override { return name_; }
  void build(DocList docs) override;
  // docs, index_bytes, bm25, dense, dense_available, dense_error.
  Stats stats() const override;
  const std::vector<Doc>& docs() const override { return lexical_->bm25.docs(); }

  const std::string& model_ref() const { return model_ref_; }
  const HybridSettings& settings() const { return settings_; }
  const GraphHints& hints() const { return lexical_->hints; }
  const Retriever& dense() const { return *dense_; }
  bool dense_available() const;
  std::optional<std::string> dense_error() const;

  // validation_weight for a validated symbol, else 0.0.
  double _validation_boost(std::string_view symbol) const;

 private:
  std::vector<Hit> run_query(std::string_view text, std::int64_t k) const override;
  // Records a dense failure (fallback on) or rethrows it (fallback off).
  void dense_failed(const std::exception& error) const;
  std::shared_ptr<const ValidatedSymbols> validated() const;

  std::string model_ref_;
  std::string name_;
  std::shared_ptr<const LexicalIndex> lexical_ = std::make_shared<const LexicalIndex>();
  std::unique_ptr<Retriever> dense_;
  HybridSettings settings_;
  fs::path edges_path_;
  std::shared_ptr<const ValidatedSymbols> validated_;

  mutable std::mutex dense_mutex_;
  mutable bool dense_available_ = true;
  mutable std::optional<std::string> dense_error_;
};

// "<type name>: <message>" of a failure, the type name without namespaces.
// The graph hints of a lexical index that lives now over the same corpus
// object and edge file (empty or the configured path for the configured
// file), unchanged since it was read, waiting for one under way; null when
// none does. They are what graph_hints_for(docs, edges_path) builds.
std::shared_ptr<const GraphHints> live_graph_hints(const DocList& docs, const fs::path& edges_path);

std::string failure_text(const std::exception& error);

}  // namespace serve::semantic_search
