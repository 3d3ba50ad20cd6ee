// The process's API index and transition graph as one cached pair, loaded
// together on first use.
//
//   const auto kb = load_all();   // throws KnowledgeBaseNotFound without a KB
//   kb->graph.path("IApplication", kb->index.type_node("ipart7") ? "IPart7" : "")
//
// Thread-safe. A failed load throws and caches nothing; a graph built while
// its edge or coclass file could not be read is returned but not kept, so the
// next call loads again.
#pragma once

#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <memory>

namespace serve::graph_search {

struct IndexAndGraph {
  serve::verify::Index index;
  TransitionGraph graph;
};

std::shared_ptr<const IndexAndGraph> load_all();

}  // namespace serve::graph_search
