/*
 * Builds a graph of interfaces joined by member calls and casts, and answers path and neighbour
 * queries on it. A Builder collects the steps of the edge file and then the cast steps; finish()
 * orders them by source, so outgoing lists are plain ranges of steps_ and incoming lists are index
 * lists into it. Names and labels are held as ids, and PathStep records are rebuilt when a query
 * returns them. Searches work on ids alone; the records of incoming_to are kept under a lock.
 */
#include "serve/graph/transition_graph.h"

#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/safe_int.h"
#include "serve/index/kb_file_check.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <system_error>

namespace serve::graph_search {
namespace {

constexpr std::string_view TYPE_PREFIX = "type:";

// The interface name of a `type:` node id: one leading prefix removed; absent,
// null or empty gives "". Any other value is a format error.
std::string interface_of(const kb::Json& row, const char* key) {
  const kb::Json& value = kb::field(row, key);
  if (!truthy(value)) return {};
  if (!value.is_string()) {
    throw kb::KnowledgeBaseFormatError(std::string("api_transition row with a non-text '") + key + "'");
  }
  std::string_view name = value.get_ref<const std::string&>();
  // An id of just "type:" becomes empty here, and add_member_steps then skips the row.
  if (name.starts_with(TYPE_PREFIX)) name.remove_prefix(TYPE_PREFIX.size());
  return std::string(name);
}

std::optional<std::string> optional_text(const kb::Json& row, const char* key) {
  const kb::Json& value = kb::field(row, key);
  // Null gives no text, but an empty string is kept as a text, so the two stay distinct in the
  // records.
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : kb::plain_text(value);
}

// The bridges in graph order: source ascending, then the target in more
// groups first, then target ascending.
std::vector<CastPair> ordered_bridges(const CastGroups& groups, std::int64_t hub_threshold) {
  auto pairs = cast_pairs(groups, hub_threshold);
  // The last key makes the order total for distinct pairs, so the unstable std::sort still gives
  // the same graph each time. The order matters because path() tries the steps of an interface in
  // this sequence.
  std::sort(pairs.begin(), pairs.end(), [&](const CastPair& a, const CastPair& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto count_a = groups.count_of(a.second);
    const auto count_b = groups.count_of(b.second);
    if (count_a != count_b) return count_a > count_b;
    return a.second < b.second;
  });
  return pairs;
}

// Whether a line can be skipped unparsed: a JSON object (or not JSON at all)
// that cannot hold the kind "api_transition", not even escaped. Most edge
// rows are of other kinds, and parsing them dominates the load.
bool cannot_be_transition(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  // A line that does not open an object must reach the parser, where the reject option deals with
  // it.
  if (first == std::string_view::npos || line[first] != '{') return false;
  return line.find("api_transition") == std::string_view::npos && line.find('\\') == std::string_view::npos;
}

const std::vector<PathStep>& no_steps() {
  static const std::vector<PathStep> empty;
  return empty;
}

// The steps' indices grouped by `node_of(step)`, each group in step order: a
// stable counting sort.
template <class NodeOf>
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> group_by(std::uint32_t steps, std::size_t nodes,
                                                                             NodeOf node_of) {
  // offsets[n] to offsets[n + 1] becomes the range of node n in entries. For steps with nodes 1,
  // 0, 1 the counts {0, 1, 2} sum up to offsets {0, 1, 3}, and entries become {1, 0, 2}.
  std::vector<std::uint32_t> offsets(nodes + 1, 0);
  for (std::uint32_t i = 0; i < steps; ++i) ++offsets[node_of(i) + 1];
  for (std::size_t n = 0; n < nodes; ++n) offsets[n + 1] += offsets[n];
  std::vector<std::uint32_t> entries(steps);
  // A separate set of write cursors, since the offsets are returned and must not move. The closing
  // offset starts no group and is left out.
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for (std::uint32_t i = 0; i < steps; ++i) entries[next[node_of(i)]++] = i;
  return {std::move(offsets), std::move(entries)};
}

std::size_t nonempty_lists(const std::vector<std::uint32_t>& offsets) {
  std::size_t count = 0;
  for (std::size_t n = 0; n + 1 < offsets.size(); ++n) count += offsets[n] != offsets[n + 1];
  return count;
}

}  // namespace

// The steps as they are read, with their texts interned; finish() lays
// them out for the graph.
struct TransitionGraph::Builder {
  // Interface names and step labels have separate tables, so an id is meaningful only together
  // with its table.
  TextTable nodes;
  TextTable labels;
  std::vector<Step> steps;
  std::vector<std::uint32_t> sources;  // by step
  std::vector<std::uint32_t> targets;  // by step
  bool complete = true;
  std::size_t member_steps = 0;

  std::uint32_t label(const std::optional<std::string>& text) { return text ? labels.add(*text).first : NO_LABEL; }
  void add(std::string_view source, const PathStep& step);
  void add_member_steps(const fs::path& edges_path);
  void add_cast_steps(const CastGroups& groups, std::int64_t hub_threshold);
  TransitionGraph finish() &&;
};

// Steps and interfaces beyond 32-bit ids would need a 4-billion-row edge file.
void TransitionGraph::Builder::add(std::string_view source, const PathStep& step) {
  // Checked before the three parallel vectors grow, so they keep equal lengths when this throws.
  if (steps.size() >= NO_LABEL) throw std::length_error("transition graph beyond 2^32 steps");
  sources.push_back(nodes.add(source).first);
  targets.push_back(nodes.add(step.to).first);
  // qi_verified packs an optional bool into a small integer: -1 for absent, 0 for false, 1 for
  // true. record() unpacks it.
  steps.push_back({.member = label(step.member),
                   .kind = label(step.kind),
                   .risk = label(step.risk),
                   .qi_verified = static_cast<std::int8_t>(step.qi_verified ? *step.qi_verified : -1),
                   .req = step.req});
}

// An operating-system error marks the graph incomplete.
void TransitionGraph::Builder::add_member_steps(const fs::path& edges_path) try {
  // An absent file leaves the graph complete but without member steps; require_member_steps turns
  // that state into an error.
  if (!kb::path_exists(edges_path)) return;
  const kb::JsonLinesOptions options{.not_object = kb::NonObjectRow::reject, .pass_over = cannot_be_transition};
  kb::for_each_json_line_in_file(edges_path, options, [&](kb::Json&& row, std::size_t) {
    const kb::Json& kind = kb::field(row, "kind");
    // Still needed after the line filter, which lets through lines that hold the word in another
    // field or contain a backslash.
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "api_transition") return;
    const auto src = interface_of(row, "from");
    auto dst = interface_of(row, "to");
    if (src.empty() || dst.empty()) return;
    PathStep step;
    step.member = optional_text(row, "member");
    step.kind = optional_text(row, "member_kind");
    step.to = std::move(dst);
    step.req = _safe_int(kb::field(row, "required_param_count"), 0);
    step.risk = optional_text(row, "risk");
    add(src, step);
    // Counts rows of the edge file only, so an unusable file is noticed even when cast steps fill
    // the graph.
    ++member_steps;
  });
} catch (const std::system_error&) {
  // Steps added before the error stay in the builder; exceptions of other types pass on to the
  // caller.
  complete = false;
}

// The check uses the set of the same bridges, so every cast step is verified.
void TransitionGraph::Builder::add_cast_steps(const CastGroups& groups, std::int64_t hub_threshold) {
  const auto pairs = ordered_bridges(groups, hub_threshold);
  const CastPairSet bridges(pairs.begin(), pairs.end());
  for (const auto& [src, dst] : pairs) add(src, make_cast_step(dst, cast_qi_verified(bridges, src, dst)));
}

// Orders the steps by source (each source's steps in the order added) and
// lists them by target in the order added.
TransitionGraph TransitionGraph::Builder::finish() && {
  TransitionGraph graph;
  graph.complete_ = complete;
  graph.member_steps_ = member_steps;
  graph.nodes_ = std::move(nodes);
  graph.nodes_.shrink_to_fit();
  graph.labels_ = std::move(labels);
  graph.labels_.shrink_to_fit();
  const std::size_t node_count = graph.nodes_.size();
  const auto count = static_cast<std::uint32_t>(steps.size());
  auto [out_offsets, by_source] = group_by(count, node_count, [&](std::uint32_t i) { return sources[i]; });
  auto [in_offsets, by_target] = group_by(count, node_count, [&](std::uint32_t i) { return targets[i]; });
  // by_target holds indices in the order added, but steps_ is ordered by source, so they have to
  // be translated. With sources 2, 0, 1, by_source is {1, 2, 0} and position is {2, 0, 1}: step 0
  // now sits at place 2.
  std::vector<std::uint32_t> position(steps.size());
  for (std::uint32_t at = 0; at < by_source.size(); ++at) position[by_source[at]] = at;
  for (auto& index : by_target) index = position[index];
  graph.steps_.reserve(count);
  graph.targets_.reserve(count);
  for (const auto index : by_source) {
    graph.steps_.push_back(steps[index]);
    graph.targets_.push_back(targets[index]);
  }
  // The offsets are counted before they are moved away. out_.entries stays empty, which tells
  // records() that a place in the list is itself the step index.
  graph.out_.nonempty = nonempty_lists(out_offsets);
  graph.out_.offsets = std::move(out_offsets);
  graph.in_.nonempty = nonempty_lists(in_offsets);
  graph.in_.offsets = std::move(in_offsets);
  graph.in_.entries = std::move(by_target);
  return graph;
}

// Records built by incoming_to, kept so that their addresses stay valid.
struct TransitionGraph::IncomingRecords {
  std::mutex mutex;
  // References to the values of an unordered_map survive rehashing, so incoming_to can hand them
  // out while other targets are added.
  std::unordered_map<std::uint32_t, std::vector<PathStep>> by_target;
};

// The records live behind a pointer because a mutex cannot be moved and the graph must be. The
// special members are defined here, where IncomingRecords is a complete type.
TransitionGraph::TransitionGraph() : incoming_records_(std::make_unique<IncomingRecords>()) {}
TransitionGraph::TransitionGraph(TransitionGraph&&) noexcept = default;
TransitionGraph& TransitionGraph::operator=(TransitionGraph&&) noexcept = default;
TransitionGraph::~TransitionGraph() = default;

TransitionGraph TransitionGraph::read(const fs::path& edges_path, const CastGroups& groups,
                                      std::int64_t hub_threshold) {
  Builder builder;
  // Member steps go in before casts, so they come first in each interface's list. When a member
  // call and a cast lead from the same interface to the goal, path() therefore returns the member
  // call.
  builder.add_member_steps(edges_path);
  builder.add_cast_steps(groups, hub_threshold);
  return std::move(builder).finish();
}

TransitionGraph TransitionGraph::load(const fs::path& path) {
  serve::config::require_kb();
  const fs::path edges = path.empty() ? serve::config::settings().GRAPH_EDGES : path;
  const auto groups = cast_groups_entry();
  TransitionGraph graph = read(edges, *groups.value, CAST_HUB_THRESHOLD);
  // Cast groups that are not to be kept make the graph incomplete too, even if the edge file was
  // read in full.
  graph.complete_ = graph.complete_ && groups.keep;
  return graph;
}

std::uint32_t TransitionGraph::source_of(std::uint32_t step_index) const {
  // Finds the node whose range holds the step, which must be a valid index. With offsets {0, 2, 2,
  // 5} and step 2, the first greater offset is at 3, giving node 2; the empty node 1 is passed
  // over.
  const auto after = std::upper_bound(out_.offsets.begin(), out_.offsets.end(), step_index);
  return static_cast<std::uint32_t>(after - out_.offsets.begin() - 1);
}

PathStep TransitionGraph::record(std::uint32_t step_index, std::optional<std::uint32_t> source) const {
  const Step& step = steps_[step_index];
  const auto label = [&](std::uint32_t id) {
    return id == NO_LABEL ? std::nullopt : std::optional<std::string>(labels_.text(id));
  };
  PathStep out;
  out.member = label(step.member);
  out.kind = label(step.kind);
  out.to = nodes_.text(targets_[step_index]);
  out.req = step.req;
  out.risk = label(step.risk);
  if (step.qi_verified >= 0) out.qi_verified = step.qi_verified == 1;
  if (source) out.from = std::string(nodes_.text(*source));
  return out;
}

std::vector<PathStep> TransitionGraph::records(const StepLists& lists, std::uint32_t node, bool with_from) const {
  std::vector<PathStep> out;
  out.reserve(lists.offsets[node + 1] - lists.offsets[node]);
  for (auto at = lists.offsets[node]; at < lists.offsets[node + 1]; ++at) {
    // Outgoing lists have no entries, as their range already indexes steps_; incoming lists need
    // the lookup.
    const auto index = lists.entries.empty() ? at : lists.entries[at];
    out.push_back(record(index, with_from ? std::optional(source_of(index)) : std::nullopt));
  }
  return out;
}

std::optional<std::vector<PathStep>> TransitionGraph::path(std::string_view start, std::string_view target,
                                                           int max_depth) const {
  // Compares names before any lookup, so equal names give an empty path even when the graph does
  // not know them.
  if (start == target) return std::vector<PathStep>{};
  const std::uint32_t start_node = nodes_.find(start);
  const std::uint32_t goal = nodes_.find(target);
  if (start_node == TextTable::NONE || goal == TextTable::NONE) return std::nullopt;
  // A first-in first-out queue of entries that point at their parent entry,
  // so a trail is rebuilt only for the path that is returned.
  struct Entry {
    std::uint32_t node;
    std::uint32_t parent;  // index into `queue`; unused for the start
    std::uint32_t step;    // index into steps_; unused for the start
    int depth;
  };
  // Entries are not removed once visited, because later ones refer to their parents by index.
  std::vector<Entry> queue{{start_node, 0, 0, 0}};
  std::vector<char> seen(nodes_.size(), 0);
  seen[start_node] = 1;
  const auto trail = [&](std::uint32_t index, std::uint32_t last) {
    // An entry at depth d yields d + 1 steps, filled from the back. For depth 2, the last step
    // goes to place 2, the entry's own step to place 1 and its parent's to place 0.
    std::vector<PathStep> steps(static_cast<std::size_t>(queue[index].depth) + 1);
    steps.back() = record(last, queue[index].node);
    for (std::uint32_t at = index; queue[at].depth > 0; at = queue[at].parent) {
      steps[static_cast<std::size_t>(queue[at].depth) - 1] = record(queue[at].step, queue[queue[at].parent].node);
    }
    return steps;
  };
  for (std::uint32_t front = 0; front < queue.size(); ++front) {
    // A copy, since push_back below may reallocate the queue and would leave a reference dangling.
    const Entry entry = queue[front];
    // Expanding an entry at depth d makes paths of d + 1 steps, so no result is longer than
    // max_depth. With 0 or less, distinct names give nullopt.
    if (entry.depth >= max_depth) continue;
    for (auto at = out_.offsets[entry.node]; at < out_.offsets[entry.node + 1]; ++at) {
      const std::uint32_t to = targets_[at];
      // Tested when the step is seen rather than when its target leaves the queue; breadth-first
      // order already makes this a shortest path.
      if (to == goal) return trail(front, at);
      if (!seen[to]) {
        // Marked on entering the queue, so an interface is queued at most once and the queue never
        // outgrows the node count.
        seen[to] = 1;
        queue.push_back({to, front, at, entry.depth + 1});
      }
    }
  }
  return std::nullopt;
}

const std::vector<PathStep>& TransitionGraph::incoming_to(std::string_view target) const {
  const std::uint32_t node = nodes_.find(target);
  if (node == TextTable::NONE || in_.offsets[node] == in_.offsets[node + 1]) return no_steps();
  const std::lock_guard lock(incoming_records_->mutex);
  // The first call for a target builds its list under the lock. Later calls only read it, so the
  // returned reference stays usable after the lock is released.
  auto [it, inserted] = incoming_records_->by_target.try_emplace(node);
  if (inserted) it->second = records(in_, node, true);
  return it->second;
}

TransitionGraph::StepView TransitionGraph::adj() const { return StepView(*this, out_, false); }
TransitionGraph::StepView TransitionGraph::incoming() const { return StepView(*this, in_, true); }

TransitionGraph::StepView::iterator::iterator(const Lists& lists, std::uint32_t node) : lists_(lists), node_(node) {
  // Moves to the first node with steps, so a fresh iterator is at the end or on a non-empty list.
  skip_empty();
}

void TransitionGraph::StepView::iterator::skip_empty() {
  while (node_ < lists_.end() && !lists_.has_steps(node_)) ++node_;
}

const TransitionGraph::StepView::value_type& TransitionGraph::StepView::iterator::operator*() const {
  // The entry is built on first access and held by the iterator. The reference is good until the
  // iterator advances or is destroyed.
  if (!entry_) entry_.emplace(lists_.graph->nodes_.text(node_), lists_.graph->records(*lists_.lists, node_, lists_.with_from));
  return *entry_;
}

TransitionGraph::StepView::iterator& TransitionGraph::StepView::iterator::operator++() {
  entry_.reset();
  ++node_;
  skip_empty();
  return *this;
}

TransitionGraph::StepView::iterator TransitionGraph::StepView::iterator::operator++(int) {
  iterator before = *this;
  ++*this;
  return before;
}

TransitionGraph::StepView::iterator TransitionGraph::StepView::find(std::string_view name) const {
  const std::uint32_t node = lists_.graph->nodes_.find(name);
  return node != TextTable::NONE && lists_.has_steps(node) ? iterator(lists_, node) : end();
}

std::vector<PathStep> TransitionGraph::StepView::at(std::string_view name) const {
  const std::uint32_t node = lists_.graph->nodes_.find(name);
  // A known interface without steps in this direction throws as well, in line with find(), which
  // gives end() for it.
  if (node == TextTable::NONE || !lists_.has_steps(node)) {
    throw std::out_of_range("no steps for interface " + std::string(name));
  }
  return lists_.graph->records(*lists_.lists, node, lists_.with_from);
}

void require_member_steps(const TransitionGraph& graph, const fs::path& edges_path) {
  if (graph.member_steps() > 0) return;
  const auto problem = serve::kb::kb_file_problem(edges_path);
  const std::string message = "Graph edges file " + edges_path.string() +
                              (problem ? " is " + *problem : " holds no API transitions") +
                              ". Set ZURAZA_KB to a dir containing a built graph/static_edges.jsonl.";
  // An absent problem compares unequal to "missing", so a file that has no problem but holds no
  // transitions raises the format error.
  if (problem == "missing") throw serve::config::KnowledgeBaseNotFound(message);
  throw kb::KnowledgeBaseFormatError(message);
}

}  // namespace serve::graph_search
