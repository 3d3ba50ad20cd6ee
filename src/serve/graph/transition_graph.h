// The transition graph: ZURAZA interfaces as nodes, path steps as edges
// (member calls from the api_transition rows of graph/static_edges.jsonl,
// then the cast bridges), with the breadth-first shortest-path search that
// tells an agent how to reach an interface from IApplication.
//
//   auto tg = TransitionGraph::load();                 // configured KB
//   auto steps = tg.path("IApplication", "IPart7");    // nullopt: unreachable
//   _format_path(*steps)  // "IApplication.ActiveDocument -> IZurazaDocument => ..."
//
// A graph is built by load/read and never changed afterwards: any number of
// threads may search it at once. Names compare exactly (case-sensitive).
#pragma once

#include "serve/graph/cast_bridges.h"
#include "serve/graph/cast_groups.h"
#include "serve/graph/path_step.h"
#include "serve/graph/string_hash.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace serve::graph_search {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_PATH_DEPTH = 5;

class TransitionGraph {
 public:
  using StepMap = StringMap<std::vector<PathStep>>;

  // An empty graph: no steps, every search of two different names fails.
  TransitionGraph() = default;
  TransitionGraph(TransitionGraph&&) = default;
  TransitionGraph& operator=(TransitionGraph&&) = default;
  TransitionGraph(const TransitionGraph&) = delete;
  TransitionGraph& operator=(const TransitionGraph&) = delete;

  // The service's loader: config::require_kb() first (throws
  // KnowledgeBaseNotFound, whatever `path` says), then the edge file at
  // `path` (empty: settings().GRAPH_EDGES) with the process's cached coclass
  // groups and hub threshold. A missing or unreadable edge file gives the
  // cast steps only. Throws kb::KnowledgeBaseFormatError for bytes that are
  // not UTF-8, a line that is JSON but not an object, or an api_transition
  // row whose `from`/`to` is not text.
  static TransitionGraph load(const fs::path& path = {});

  // Builds from explicit inputs without consulting the settings; same
  // failure rules as load.
  static TransitionGraph read(const fs::path& edges_path, const CastGroups& groups, std::int64_t hub_threshold);

  // Source interface -> steps leaving it (without `from`): member calls in
  // edge-file order, then casts, the target in more coclass groups first.
  const StepMap& adj() const { return adj_; }
  // Target interface -> copies of the steps arriving there, with `from`.
  const StepMap& incoming() const { return incoming_; }
  // False when the edge file or the coclass groups could not be read: the
  // graph is usable but should not be kept for the process.
  bool complete() const { return complete_; }

  // The shortest path (fewest steps, first found wins) from `start` to
  // `target` with at most `max_depth` steps: each step a copy with `from`
  // set. Empty when start == target; nullopt when unreachable.
  std::optional<std::vector<PathStep>> path(std::string_view start, std::string_view target,
                                            int max_depth = DEFAULT_PATH_DEPTH) const;

  // The graph's own incoming records for `target` (member calls, then
  // casts); empty when none. Valid as long as the graph.
  const std::vector<PathStep>& incoming_to(std::string_view target) const;

 private:
  // A step of adj_ with its target's node number.
  struct Edge {
    const PathStep* step;
    std::uint32_t to;
  };

  void add_step(const std::string& source, PathStep step);
  void add_member_steps(const fs::path& edges_path);
  void add_cast_steps(const CastGroups& groups, std::int64_t hub_threshold);
  std::uint32_t node_id(const std::string& name);
  // Numbers every interface and lists its edges, for the search.
  void index_nodes();

  StepMap adj_;
  StepMap incoming_;
  bool complete_ = true;
  StringMap<std::uint32_t> node_ids_;
  std::vector<const std::string*> node_names_;  // keys of node_ids_
  std::vector<std::vector<Edge>> edges_;        // by source node number
};

}  // namespace serve::graph_search
