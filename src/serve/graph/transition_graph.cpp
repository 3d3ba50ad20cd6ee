#include "serve/graph/transition_graph.h"

#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/safe_int.h"

#include <algorithm>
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
  if (name.starts_with(TYPE_PREFIX)) name.remove_prefix(TYPE_PREFIX.size());
  return std::string(name);
}

std::optional<std::string> optional_text(const kb::Json& row, const char* key) {
  const kb::Json& value = kb::field(row, key);
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : kb::plain_text(value);
}

// The bridges in graph order: source ascending, then the target in more
// groups first, then target ascending.
std::vector<CastPair> ordered_bridges(const CastGroups& groups, std::int64_t hub_threshold) {
  auto pairs = cast_pairs(groups, hub_threshold);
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
  if (first == std::string_view::npos || line[first] != '{') return false;
  return line.find("api_transition") == std::string_view::npos && line.find('\\') == std::string_view::npos;
}

const std::vector<PathStep>& no_steps() {
  static const std::vector<PathStep> empty;
  return empty;
}

}  // namespace

void TransitionGraph::add_step(const std::string& source, PathStep step) {
  PathStep record = step;
  record.from = source;
  incoming_[step.to].push_back(std::move(record));
  adj_[source].push_back(std::move(step));
}

// An operating-system error marks the graph incomplete.
void TransitionGraph::add_member_steps(const fs::path& edges_path) try {
  if (!kb::path_exists(edges_path)) return;
  const kb::JsonLinesOptions options{.not_object = kb::NonObjectRow::reject, .pass_over = cannot_be_transition};
  kb::for_each_json_line_in_file(edges_path, options, [&](kb::Json&& row, std::size_t) {
    const kb::Json& kind = kb::field(row, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "api_transition") return;
    const auto src = interface_of(row, "from");
    const auto dst = interface_of(row, "to");
    if (src.empty() || dst.empty()) return;
    PathStep step;
    step.member = optional_text(row, "member");
    step.kind = optional_text(row, "member_kind");
    step.to = dst;
    step.req = _safe_int(kb::field(row, "required_param_count"), 0);
    step.risk = optional_text(row, "risk");
    add_step(src, std::move(step));
  });
} catch (const std::system_error&) {
  complete_ = false;
}

// The check uses the set of the same bridges, so every cast step is verified.
void TransitionGraph::add_cast_steps(const CastGroups& groups, std::int64_t hub_threshold) {
  const auto pairs = ordered_bridges(groups, hub_threshold);
  const CastPairSet bridges(pairs.begin(), pairs.end());
  for (const auto& [src, dst] : pairs) add_step(src, make_cast_step(dst, cast_qi_verified(bridges, src, dst)));
}

std::uint32_t TransitionGraph::node_id(const std::string& name) {
  const auto [it, inserted] = node_ids_.try_emplace(name, static_cast<std::uint32_t>(node_names_.size()));
  if (inserted) node_names_.push_back(&it->first);
  return it->second;
}

void TransitionGraph::index_nodes() {
  for (const auto& [source, steps] : adj_) {
    node_id(source);
    for (const auto& step : steps) node_id(step.to);
  }
  edges_.assign(node_names_.size(), {});
  for (const auto& [source, steps] : adj_) {
    auto& out = edges_[node_ids_.find(source)->second];
    out.reserve(steps.size());
    for (const auto& step : steps) out.push_back({&step, node_ids_.find(step.to)->second});
  }
}

TransitionGraph TransitionGraph::read(const fs::path& edges_path, const CastGroups& groups,
                                      std::int64_t hub_threshold) {
  TransitionGraph graph;
  graph.add_member_steps(edges_path);
  graph.add_cast_steps(groups, hub_threshold);
  graph.index_nodes();
  return graph;
}

TransitionGraph TransitionGraph::load(const fs::path& path) {
  serve::config::require_kb();
  const fs::path edges = path.empty() ? serve::config::settings().GRAPH_EDGES : path;
  const auto groups = cast_groups_entry();
  TransitionGraph graph = read(edges, *groups.value, CAST_HUB_THRESHOLD);
  graph.complete_ = graph.complete_ && groups.keep;
  return graph;
}

std::optional<std::vector<PathStep>> TransitionGraph::path(std::string_view start, std::string_view target,
                                                           int max_depth) const {
  if (start == target) return std::vector<PathStep>{};
  const auto start_it = node_ids_.find(start);
  const auto target_it = node_ids_.find(target);
  if (start_it == node_ids_.end() || target_it == node_ids_.end()) return std::nullopt;
  const std::uint32_t goal = target_it->second;
  // A first-in first-out queue of entries that point at their parent entry,
  // so a trail is rebuilt only for the path that is returned.
  struct Entry {
    std::uint32_t node;
    std::uint32_t parent;  // index into `queue`; unused for the start
    const PathStep* step;  // null for the start
    int depth;
  };
  std::vector<Entry> queue{{start_it->second, 0, nullptr, 0}};
  std::vector<char> seen(node_names_.size(), 0);
  seen[start_it->second] = 1;
  const auto trail = [&](std::uint32_t index, const PathStep& last) {
    std::vector<PathStep> steps(static_cast<std::size_t>(queue[index].depth) + 1);
    steps.back() = last;
    steps.back().from = *node_names_[queue[index].node];
    for (std::uint32_t at = index; queue[at].step != nullptr; at = queue[at].parent) {
      auto& step = steps[static_cast<std::size_t>(queue[at].depth) - 1];
      step = *queue[at].step;
      step.from = *node_names_[queue[queue[at].parent].node];
    }
    return steps;
  };
  for (std::uint32_t front = 0; front < queue.size(); ++front) {
    const Entry entry = queue[front];
    if (entry.depth >= max_depth) continue;
    for (const auto& edge : edges_[entry.node]) {
      if (edge.to == goal) return trail(front, *edge.step);
      if (!seen[edge.to]) {
        seen[edge.to] = 1;
        queue.push_back({edge.to, front, edge.step, entry.depth + 1});
      }
    }
  }
  return std::nullopt;
}

const std::vector<PathStep>& TransitionGraph::incoming_to(std::string_view target) const {
  const auto it = incoming_.find(target);
  return it == incoming_.end() ? no_steps() : it->second;
}

}  // namespace serve::graph_search
