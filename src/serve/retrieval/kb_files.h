// The knowledge-base files that retrieval reads, named once so that caches
// can be keyed by knowledge base and tests can point at a temporary one.
//
//   KbFiles::configured()       // the service settings' GRAPH_* paths
//   KbFiles::in("/tmp/kb")      // /tmp/kb/graph/static_nodes.jsonl, ...
//
// Plain value; safe to copy between threads.
#pragma once

#include <filesystem>

namespace serve::semantic_search {

namespace fs = std::filesystem;

struct KbFiles {
  fs::path nodes;               // graph/static_nodes.jsonl (required)
  fs::path edges;               // graph/static_edges.jsonl (optional)
  fs::path validation_results;  // graph/validation_results.jsonl (optional)

  static KbFiles configured();
  static KbFiles in(const fs::path& kb_dir);
  bool operator==(const KbFiles&) const = default;
};

// Throws config::KnowledgeBaseNotFound when the nodes file is missing; for
// the configured knowledge base this is config::require_kb().
void require_nodes(const KbFiles& kb);

}  // namespace serve::semantic_search
