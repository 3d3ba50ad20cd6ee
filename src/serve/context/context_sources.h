// Where the task-driven grounding context gets what it does not compute: the
// retrieval backend of its semantic section, the compiler's path checks, the
// validated symbols of the path scorer and the edge file of the graph hints.
// Every field defaults to the process's own source, so the service passes
// only the request's retriever and tests replace what they need.
//
//   ContextSources sources;
//   sources.retriever = request_retriever;   // one backend per request
//   search_context(ix, tg, task, "IApplication", 14, sources);
//
// A plain record; the objects it points to must outlive the call that uses
// it and be safe to read from several threads.
#pragma once

#include "serve/context/path_oracle.h"
#include "serve/graph/validated_symbols.h"
#include "serve/retrieval/retriever.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace serve::graph_search {

using serve::semantic_search::Retriever;

struct ContextSources {
  // The semantic section's backend. Unset: the process's default retriever;
  // set to null: no backend, so the section is left out.
  std::optional<std::shared_ptr<const Retriever>> retriever;
  // Null: process_path_oracle().
  const PathOracle* oracle = nullptr;
  // Null: load_validated_symbols().
  std::shared_ptr<const ValidatedSymbols> validated;
  // The edge file of the graph hints; empty: the configured GRAPH_EDGES.
  std::filesystem::path edges_path;

  const PathOracle& path_oracle() const { return oracle ? *oracle : process_path_oracle(); }
};

}  // namespace serve::graph_search
