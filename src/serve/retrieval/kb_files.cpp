/*
 * Builds the set of knowledge-base paths, from the settings or under a given directory, and checks
 * that the nodes file exists before retrieval relies on it.
 */
#include "serve/retrieval/kb_files.h"

#include "serve/foundation/config.h"

#include <system_error>

namespace serve::semantic_search {

KbFiles KbFiles::configured() {
  const auto& s = serve::config::settings();
  return {s.GRAPH_NODES, s.GRAPH_EDGES, s.VALIDATION_RESULTS};
}

KbFiles KbFiles::in(const fs::path& kb_dir) {
  const fs::path graph = kb_dir / "graph";
  return {graph / "static_nodes.jsonl", graph / "static_edges.jsonl", graph / "validation_results.jsonl"};
}

void require_nodes(const KbFiles& kb) {
  if (kb == KbFiles::configured()) {
    serve::config::require_kb();
    return;
  }
  // With an error_code a failed lookup counts as a missing file instead of throwing
  // filesystem_error.
  std::error_code ec;
  if (fs::exists(kb.nodes, ec)) return;
  throw serve::config::KnowledgeBaseNotFound(serve::config::missing_graph_message(kb.nodes));
}

}  // namespace serve::semantic_search
