/*
 * Loads the index and then the graph, and caches them as one pair that callers share.
 */
#include "serve/graph/load_all.h"

#include "serve/graph/single_entry_cache.h"

namespace serve::graph_search {
namespace {

SingleEntryCache<IndexAndGraph> cache;

}  // namespace

std::shared_ptr<const IndexAndGraph> load_all() {
  return cache.get([] {
    auto index = serve::verify::Index::load();
    auto graph = TransitionGraph::load();
    // The flag is read before the graph is moved into the pair; an incomplete graph is returned
    // but not cached.
    const bool keep = graph.complete();
    return Fill<IndexAndGraph>{std::make_shared<const IndexAndGraph>(IndexAndGraph{std::move(index), std::move(graph)}),
                               keep};
  });
}

}  // namespace serve::graph_search
