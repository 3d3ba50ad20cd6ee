// Shared helpers of the retrieval tests: environment settings for a scope,
// tiny corpora and knowledge-base files, and the bundled sample knowledge base.
#pragma once

#include "serve/retrieval/corpus.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace serve::semantic_search::test {

using Vars = std::map<std::string, std::optional<std::string>>;

// The retrieval settings that the tests rely on, all unset.
inline Vars default_retrieval_settings() {
  Vars vars;
  for (const char* name :
       {"ZURAZA_CORPUS_ALIASES", "ZURAZA_CORPUS_TEXT_CHARS", "ZURAZA_QUERY_TEXT_CHARS", "ZURAZA_CORPUS_INCLUDE_DOCS",
        "ZURAZA_MULTI_QUERY_MAX", "ZURAZA_RETRIEVER", "ZURAZA_EMBED_MODEL", "ZURAZA_HYBRID_RRF_K",
        "ZURAZA_HYBRID_BM25_WEIGHT", "ZURAZA_HYBRID_DENSE_WEIGHT", "ZURAZA_HYBRID_POOL_MULT",
        "ZURAZA_HYBRID_EXPAND_PER_HIT", "ZURAZA_HYBRID_VALIDATION_WEIGHT", "ZURAZA_HYBRID_MULTI_QUERY",
        "ZURAZA_HYBRID_DENSE_MULTI_QUERY", "ZURAZA_HYBRID_DISABLE_DENSE", "ZURAZA_HYBRID_ZERO_EMBED_FALLBACK",
        "ZURAZA_HYBRID_PPR", "ZURAZA_HYBRID_PPR_ITERATIONS", "ZURAZA_HYBRID_PPR_DAMPING", "ZURAZA_HYBRID_PPR_WEIGHT",
        "ZURAZA_HYBRID_PPR_MAX_NODES", "ZURAZA_HYBRID_EXPAND_SEED_LIMIT", "ZURAZA_HYBRID_SCORE_SCALE",
        "ZURAZA_HYBRID_SCORE_OFFSET", "ZURAZA_HYBRID_SCORE_CAP"}) {
    vars[name] = std::nullopt;
  }
  return vars;
}

// The default settings with some of them changed.
inline Vars settings_with(const Vars& changes) {
  Vars vars = default_retrieval_settings();
  for (const auto& [name, value] : changes) vars[name] = value;
  return vars;
}

inline Doc doc(std::string symbol, std::string kind, std::string text) {
  return Doc{symbol, std::move(kind), symbol, std::move(text)};
}

// The bundled sample knowledge base in the source tree.
inline KbFiles sample_kb() { return KbFiles::in(std::string(BREVANE_SOURCE_DIR) + "/data"); }

// A knowledge base in `dir` with the given nodes and edges lines.
inline KbFiles write_kb(const testing_support::TempDir& dir, const std::vector<std::string>& nodes,
                        const std::vector<std::string>& edges = {}) {
  std::string node_text, edge_text;
  for (const auto& line : nodes) node_text += line + "\n";
  for (const auto& line : edges) edge_text += line + "\n";
  dir.write("kb/graph/static_nodes.jsonl", node_text);
  dir.write("kb/graph/static_edges.jsonl", edge_text);
  return KbFiles::in(dir.path() / "kb");
}

}  // namespace serve::semantic_search::test
