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
#include "serve/foundation/text_table.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::graph_search {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_PATH_DEPTH = 5;

class TransitionGraph {
 public:
  class StepView;

  // An empty graph: no steps, every search of two different names fails.
  TransitionGraph();
  TransitionGraph(TransitionGraph&&) noexcept;
  TransitionGraph& operator=(TransitionGraph&&) noexcept;
  TransitionGraph(const TransitionGraph&) = delete;
  TransitionGraph& operator=(const TransitionGraph&) = delete;
  ~TransitionGraph();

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
  StepView adj() const;
  // Target interface -> copies of the steps arriving there, with `from`.
  StepView incoming() const;
  // False when the edge file or the coclass groups could not be read: the
  // graph is usable but should not be kept for the process.
  bool complete() const { return complete_; }
  // The steps read from api_transition rows of the edge file (casts not counted).
  std::size_t member_steps() const { return member_steps_; }

  // The shortest path (fewest steps, first found wins) from `start` to
  // `target` with at most `max_depth` steps: each step a copy with `from`
  // set. Empty when start == target; nullopt when unreachable.
  std::optional<std::vector<PathStep>> path(std::string_view start, std::string_view target,
                                            int max_depth = DEFAULT_PATH_DEPTH) const;

  // The graph's own incoming records for `target` (member calls, then
  // casts); empty when none. Valid as long as the graph: the records of a
  // target are built on its first call and kept (thread-safe).
  const std::vector<PathStep>& incoming_to(std::string_view target) const;

 private:
  // A step in 24 bytes, label ids instead of texts; its source is known from
  // its place in steps_, its target is kept apart for the search.
  struct Step {
    std::uint32_t member;  // label id; NO_LABEL for null
    std::uint32_t kind;
    std::uint32_t risk;
    std::int8_t qi_verified;  // -1 absent, else 0 or 1
    std::int64_t req;
  };
  static_assert(sizeof(Step) == 24);
  // Steps listed per node, compressed: the steps of node n are
  // entries[offsets[n]] .. entries[offsets[n + 1] - 1], or those indices
  // themselves when `entries` is empty.
  struct StepLists {
    std::vector<std::uint32_t> offsets{0};  // one more than the nodes
    std::vector<std::uint32_t> entries;     // indices into steps_
    std::size_t nonempty = 0;               // nodes with at least one entry
  };
  struct Builder;
  struct IncomingRecords;

  static constexpr std::uint32_t NO_LABEL = UINT32_MAX;

  // The node whose steps hold steps_[step_index].
  std::uint32_t source_of(std::uint32_t step_index) const;
  // The step's record, with `from` when `source` is given.
  PathStep record(std::uint32_t step_index, std::optional<std::uint32_t> source) const;
  std::vector<PathStep> records(const StepLists& lists, std::uint32_t node, bool with_from) const;

  TextTable nodes_;                 // interface names by node id
  TextTable labels_;                // member, kind and risk texts
  std::vector<Step> steps_;        // by source node, each source's steps in graph order
  std::vector<std::uint32_t> targets_;  // node id of each step's target
  StepLists out_;                  // by source node, without entries
  StepLists in_;                   // by target node, each target's steps in graph order
  bool complete_ = true;
  std::size_t member_steps_ = 0;
  std::unique_ptr<IncomingRecords> incoming_records_;
};

// A read-only map view of a graph's steps by interface name, in node order;
// the steps of a name are built as PathStep records on each access. Valid as
// long as its graph.
class TransitionGraph::StepView {
  // The lists viewed, shared by the view and its iterators.
  struct Lists {
    const TransitionGraph* graph;
    const StepLists* lists;
    bool with_from;
    std::uint32_t end() const { return static_cast<std::uint32_t>(lists->offsets.size() - 1); }
    bool has_steps(std::uint32_t node) const { return lists->offsets[node] != lists->offsets[node + 1]; }
  };

 public:
  using value_type = std::pair<std::string_view, std::vector<PathStep>>;

  // Stays valid when the view is gone, as long as the graph. The entry it
  // points at is built on first access and lives until the iterator moves.
  class iterator {
   public:
    using value_type = StepView::value_type;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const value_type& operator*() const;
    const value_type* operator->() const { return &**this; }
    iterator& operator++();
    iterator operator++(int);
    bool operator==(const iterator& other) const { return node_ == other.node_; }

   private:
    friend class StepView;
    iterator(const Lists& lists, std::uint32_t node);
    void skip_empty();
    Lists lists_{};
    std::uint32_t node_ = 0;
    mutable std::optional<value_type> entry_;
  };

  std::size_t size() const { return lists_.lists->nonempty; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  iterator find(std::string_view name) const;
  // Throws std::out_of_range when `name` has no steps.
  std::vector<PathStep> at(std::string_view name) const;
  iterator begin() const { return iterator(lists_, 0); }
  iterator end() const { return iterator(lists_, lists_.end()); }

 private:
  friend class TransitionGraph;
  StepView(const TransitionGraph& graph, const StepLists& lists, bool with_from) : lists_{&graph, &lists, with_from} {}

  Lists lists_;
};

// Returns when `graph` holds a member-call step; otherwise throws, naming
// `edges_path` (the file it was read from) and the cause: a missing file
// as config::KnowledgeBaseNotFound; any other (empty, a folder, unreadable,
// rows of other kinds only) as kb::KnowledgeBaseFormatError. A graph of
// casts alone finds no path from IApplication.
void require_member_steps(const TransitionGraph& graph, const fs::path& edges_path);

}  // namespace serve::graph_search
