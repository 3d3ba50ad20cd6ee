// The graph hints of the semantic section, kept per corpus: building them
// reads the whole corpus and the edge file (most of an answer's time on a
// large knowledge base), while their inputs change only when a retriever is
// rebuilt or the edge file is rewritten.
//
//   auto hints = semantic_graph_hints(retriever_docs);   // built once per corpus
//   api_closure_symbols(ix, hits, task, *hints, 24);
//
// An entry is the same corpus object (held weakly, so a dropped retriever
// frees its corpus) and the same edge file with the same size and
// modification time; the hints are exactly what graph_hints_for gives for
// them. At most SEMANTIC_HINTS_ENTRIES entries, the least recently used
// dropped first. Thread-safe; a build runs outside the lock, so two first
// callers may both build and either result is kept.
#pragma once

#include "serve/retrieval/graph_hints.h"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace serve::graph_search {

inline constexpr std::size_t SEMANTIC_HINTS_ENTRIES = 4;

// The hints of `docs` with the edge file at `edges_path` (empty: the
// configured GRAPH_EDGES). Errors of the build propagate; nothing is kept then.
std::shared_ptr<const serve::semantic_search::GraphHints> semantic_graph_hints(
    const serve::semantic_search::DocList& docs, const std::filesystem::path& edges_path = {});

}  // namespace serve::graph_search
