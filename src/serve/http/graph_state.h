// The context service's two process-wide graph structures, the API index
// (INDEX) and the transition graph (TG): loaded at start-up and again on
// demand by any request that finds one missing, with every load failure
// turned into the product error graph_not_loaded (HTTP 503).
//
//   GraphState graphs(GraphState::knowledge_base_loaders());
//   auto index = graphs.require_index();             // loads the index only
//   graphs.ensure_graph_loaded({.force = true});     // the admin reload
//
// A forced reload builds both structures anew and replaces the served ones
// only when both loaded: a reload that fails leaves the working graph in
// service and reports the failure.
//
// A start-up may load in the background instead (load_in_background): the
// structures read as null until it ends, and the callers that would load
// meanwhile wait for it and meet its failure.
//
// Thread safety: every member may be called from many threads at once; the
// index and graph loaders run at the same time on two threads when both are
// due, so they must not share unlocked state. Loading runs without a lock (two first requests may both load; either
// result is kept); only the publication of the pointers is locked. Callers
// hold shared pointers, so a structure that a reload replaces stays valid
// for the requests still using it.
#pragma once

#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace serve::api {

using IndexPtr = std::shared_ptr<const serve::verify::Index>;
using GraphPtr = std::shared_ptr<const serve::graph_search::TransitionGraph>;

// How the structures are built; tests put failing or counting loaders here.
struct GraphLoaders {
  std::function<IndexPtr()> index;
  std::function<GraphPtr()> graph;
};

// Options of ensure_graph_loaded, passed by name.
struct LoadOptions {
  bool transitions = true;  // load the transition graph as well
  bool force = false;       // build both anew (the admin reload)
  bool at_startup = false;  // the service's start-up: a failure ends the process
};

class GraphState {
 public:
  // Index::load() and TransitionGraph::load() over the configured knowledge base.
  static GraphLoaders knowledge_base_loaders();

  explicit GraphState(GraphLoaders loaders);

  // Loads what is missing (everything with `force`). Throws graph_not_loaded
  // with "ZURAZA API graph is not loaded; retry after startup, call
  // /v1/admin/reload_graph, or check ZURAZA_KB/data/graph. Details: " and the
  // load failures ("Index.load failed: <Kind>: <message>"; ...); at start-up
  // "ZURAZA API graph is not loaded; check ZURAZA_KB/data/graph. Details: "
  // and the failures. A failure is not remembered: the next call loads again.
  // A call that is not forced first waits for a background load under way
  // and rethrows its failure.
  void ensure_graph_loaded(LoadOptions options = {});

  // Loads both structures on the thread returned, as ensure_graph_loaded()
  // does; then calls `done` on that thread with null or the failure, and
  // only after that releases the callers waiting for the load. The caller
  // keeps the thread (joined when dropped) and outlives it.
  [[nodiscard]] std::jthread load_in_background(std::function<void(std::exception_ptr)> done);

  // Returns once no background load is under way, whatever its outcome.
  void await_background_load() const;

  IndexPtr require_index();
  GraphPtr require_transition_graph();
  std::pair<IndexPtr, GraphPtr> require_graph();

  // The structures as they are now, null when not loaded; never loads.
  IndexPtr index() const;
  GraphPtr graph() const;

 private:
  void load_missing(LoadOptions options);
  std::shared_future<void> background_load() const;

  GraphLoaders loaders_;
  mutable std::mutex mutex_;
  IndexPtr index_;
  GraphPtr graph_;
  std::shared_future<void> background_load_;  // valid while one is under way
};

}  // namespace serve::api
