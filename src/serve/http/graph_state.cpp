/*
 * Keeps the index and the transition graph behind one mutex and loads them on demand. The require_
 * calls go through ensure_graph_loaded, which waits for a background load and then lets
 * load_missing build whatever is absent; afterwards they copy the pointers out under the lock.
 * load_missing runs the loaders without the mutex, gathers their failures as texts and publishes
 * the results in one locked step. The background load takes the same path and hands its outcome to
 * waiting callers through a shared future.
 */
#include "serve/http/graph_state.h"

#include "brevane/text/join.h"
#include "serve/foundation/config.h"
#include "serve/foundation/errors.h"
#include "serve/http/failure_kind.h"

#include <future>
#include <string>
#include <vector>

namespace serve::api {

namespace {

constexpr const char* NOT_LOADED_PREFIX =
    "ZURAZA API graph is not loaded; retry after startup, call /v1/admin/reload_graph, or check "
    "ZURAZA_KB/data/graph. Details: ";
// A start-up that fails ends the process: nothing to retry or reload.
constexpr const char* STARTUP_NOT_LOADED_PREFIX = "ZURAZA API graph is not loaded; check ZURAZA_KB/data/graph. Details: ";

// Turns both ways of failing, an exception and a null result, into one entry in errors, so that
// one failed load does not stop the other and both are reported together. An OSError with the text
// "cannot read x" becomes "Index.load failed: OSError: cannot read x".
template <class Ptr>
Ptr try_load(const std::function<Ptr()>& loader, const char* what, std::vector<std::string>& errors) {
  try {
    Ptr loaded = loader();
    if (!loaded) errors.push_back(std::string(what) + " failed: RuntimeError: loader returned nothing");
    return loaded;
  } catch (...) {
    errors.push_back(std::string(what) + " failed: " + failure_line(std::current_exception()));
    return nullptr;
  }
}

}  // namespace

GraphLoaders GraphState::knowledge_base_loaders() {
  return {
      [] {
        auto index = std::make_shared<const serve::verify::Index>(serve::verify::Index::load());
        // A service over no API at all would deny every symbol: it refuses
        // to start, as over a missing knowledge base.
        if (index->empty()) {
          throw serve::config::KnowledgeBaseNotFound("Graph at " + serve::config::settings().GRAPH_NODES.string() +
                                                     " holds no API nodes. Set ZURAZA_KB to a dir containing a "
                                                     "built graph/static_nodes.jsonl.");
        }
        return index;
      },
      [] {
        auto graph = std::make_shared<const serve::graph_search::TransitionGraph>(
            serve::graph_search::TransitionGraph::load());
        // Refused like an index without nodes.
        serve::graph_search::require_member_steps(*graph, serve::config::settings().GRAPH_EDGES);
        return graph;
      },
  };
}

GraphState::GraphState(GraphLoaders loaders) : loaders_(std::move(loaders)) {}

void GraphState::ensure_graph_loaded(LoadOptions options) {
  if (!options.force) {
    // The future is copied under the lock but waited for outside it; the loading thread needs
    // mutex_ to publish, so waiting with it held would deadlock. After a successful wait
    // load_missing finds both pointers set and loads nothing.
    if (const auto load = background_load(); load.valid()) load.get();
  }
  load_missing(options);
}

std::jthread GraphState::load_in_background(std::function<void(std::exception_ptr)> done) {
  std::promise<void> finished;
  {
    std::lock_guard lock(mutex_);
    // Published before the thread starts, so a caller arriving right after this function returns
    // already finds the load to wait for.
    background_load_ = finished.get_future().share();
  }
  return std::jthread([this, finished = std::move(finished), done = std::move(done)]() mutable {
    std::exception_ptr failure;
    try {
      load_missing({.transitions = true, .at_startup = true});
    } catch (...) {
      failure = std::current_exception();
    }
    // Must not throw: an exception leaving the thread function would end the process through
    // std::terminate.
    done(failure);
    if (failure) {
      finished.set_exception(failure);
    } else {
      finished.set_value();
    }
    // Who comes later loads on its own, as after any failed load.
    std::lock_guard lock(mutex_);
    // Waiters are unaffected, since each holds its own copy of the shared future.
    background_load_ = {};
  });
}

void GraphState::await_background_load() const {
  if (const auto load = background_load(); load.valid()) load.wait();
}

std::shared_future<void> GraphState::background_load() const {
  std::lock_guard lock(mutex_);
  return background_load_;
}

void GraphState::load_missing(LoadOptions options) {
  std::vector<std::string> errors;
  // With force both pointers start as null, so the index is rebuilt, and the graph too if
  // transitions is set. Without it, an index already present and a missing graph give load_index
  // false and load_graph true, and only the graph loader runs.
  IndexPtr index = options.force ? nullptr : this->index();
  GraphPtr graph = options.force ? nullptr : this->graph();
  const bool load_index = !index;
  const bool load_graph = options.transitions && !graph;
  // The two read different files: loading both at once halves the start.
  std::vector<std::string> graph_errors;
  // Writes to its own error list because the index load may be adding to errors on another thread
  // at that moment. The lists are merged only after get(), which also puts index failures first.
  auto load_transitions = [&] { return try_load(loaders_.graph, "TransitionGraph.load", graph_errors); };
  // Declared after the data the task refers to: should an exception leave this function early, the
  // future's destructor waits for the task before those locals go.
  std::future<GraphPtr> graph_load;
  if (load_index && load_graph) graph_load = std::async(std::launch::async, load_transitions);
  if (load_index) index = try_load(loaders_.index, "Index.load", errors);
  if (load_graph) graph = graph_load.valid() ? graph_load.get() : load_transitions();
  errors.insert(errors.end(), graph_errors.begin(), graph_errors.end());

  const bool complete = errors.empty() && index && (!options.transitions || graph);
  {
    std::lock_guard lock(mutex_);
    if (options.force) {
      // All or nothing: a failed reload keeps what is being served.
      if (complete) {
        index_ = index;
        if (options.transitions) graph_ = graph;
      }
    } else {
      // Each success is kept on its own. If the index loads and the graph fails, the call still
      // throws, but the next one has only the graph left to load.
      if (load_index && index) index_ = index;
      if (load_graph && graph) graph_ = graph;
    }
  }
  if (!complete) {
    throw serve::errors::graph_not_loaded((options.at_startup ? STARTUP_NOT_LOADED_PREFIX : NOT_LOADED_PREFIX) +
                                          (errors.empty() ? std::string("graph index is not initialized")
                                                          : brevane::text::join(errors, "; ")));
  }
}

// Asks for the index alone, so when no background load is under way a graph that cannot be built
// does not fail the caller.
IndexPtr GraphState::require_index() {
  ensure_graph_loaded({.transitions = false});
  IndexPtr index = this->index();
  if (!index) throw serve::errors::graph_not_loaded("ZURAZA API index is not loaded");
  return index;
}

GraphPtr GraphState::require_transition_graph() {
  ensure_graph_loaded({.transitions = true});
  GraphPtr graph = this->graph();
  if (!graph) throw serve::errors::graph_not_loaded("ZURAZA transition graph is not loaded");
  return graph;
}

std::pair<IndexPtr, GraphPtr> GraphState::require_graph() {
  ensure_graph_loaded({.transitions = true});
  IndexPtr index = this->index();
  GraphPtr graph = this->graph();
  if (!index || !graph) throw serve::errors::graph_not_loaded("ZURAZA API graph is not loaded");
  return {index, graph};
}

// Takes mutex_, which is not recursive, so neither this nor graph() may be called with the lock
// held.
IndexPtr GraphState::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

GraphPtr GraphState::graph() const {
  std::lock_guard lock(mutex_);
  return graph_;
}

}  // namespace serve::api
