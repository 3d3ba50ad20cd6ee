#include "serve/graph/transition_graph.h"

#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/safe_int.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <unordered_set>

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

// Adds the member-call steps of the edge file; returns false after an
// operating-system error (steps are then missing, not wrong).
bool add_member_steps(TransitionGraph& graph, const fs::path& edges_path) {
  std::optional<std::string> text;
  try {
    text = read_optional_text(edges_path);
  } catch (const std::system_error&) {
    return false;
  }
  if (!text) return true;
  kb::for_each_line(*text, [&](std::string_view line, std::size_t number) {
    if (kb::is_blank(line)) return;
    auto row = kb::parse_json_text(line);
    if (!row) return;
    if (!row->is_object()) {
      throw kb::KnowledgeBaseFormatError(edges_path.string() + ":" + std::to_string(number) +
                                         ": not a JSON object");
    }
    const kb::Json& kind = kb::field(*row, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "api_transition") return;
    const auto src = interface_of(*row, "from");
    const auto dst = interface_of(*row, "to");
    if (src.empty() || dst.empty()) return;
    PathStep step;
    step.member = optional_text(*row, "member");
    step.kind = optional_text(*row, "member_kind");
    step.to = dst;
    step.req = _safe_int(kb::field(*row, "required_param_count"), 0);
    step.risk = optional_text(*row, "risk");
    graph.add_step(src, std::move(step));
  });
  return true;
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

// The check uses the set of the same bridges, so every cast step is verified.
void add_cast_steps(TransitionGraph& graph, const CastGroups& groups, std::int64_t hub_threshold) {
  const auto pairs = ordered_bridges(groups, hub_threshold);
  const CastPairSet bridges(pairs.begin(), pairs.end());
  for (const auto& [src, dst] : pairs) graph.add_step(src, make_cast_step(dst, cast_qi_verified(bridges, src, dst)));
}

const std::vector<PathStep>& no_steps() {
  static const std::vector<PathStep> empty;
  return empty;
}

}  // namespace

void TransitionGraph::add_step(const std::string& source, PathStep step) {
  PathStep record = step;
  record.from = source;
  incoming[step.to].push_back(std::move(record));
  adj[source].push_back(std::move(step));
}

TransitionGraph TransitionGraph::read(const fs::path& edges_path, const CastGroups& groups,
                                      std::int64_t hub_threshold) {
  TransitionGraph graph;
  graph.complete = add_member_steps(graph, edges_path);
  add_cast_steps(graph, groups, hub_threshold);
  return graph;
}

TransitionGraph TransitionGraph::load(const fs::path& path) {
  serve::config::require_kb();
  const fs::path edges = path.empty() ? serve::config::settings().GRAPH_EDGES : path;
  const auto groups = cast_groups_entry();
  TransitionGraph graph = read(edges, *groups.value, CAST_HUB_THRESHOLD);
  graph.complete = graph.complete && groups.keep;
  return graph;
}

std::optional<std::vector<PathStep>> TransitionGraph::path(std::string_view start, std::string_view target,
                                                           int max_depth) const {
  if (start == target) return std::vector<PathStep>{};
  // Each queue entry points at its parent entry, so trails are rebuilt only
  // for the path that is returned.
  struct Entry {
    std::string_view node;
    std::size_t parent;  // index into `entries`; unused for the start
    const PathStep* step;
    int depth;
  };
  std::vector<Entry> entries{{start, 0, nullptr, 0}};
  std::unordered_set<std::string_view> seen{start};
  const auto trail_to = [&](std::size_t index, const PathStep& last, std::string_view from) {
    std::vector<PathStep> steps(static_cast<std::size_t>(entries[index].depth) + 1);
    steps.back() = last;
    steps.back().from = std::string(from);
    for (std::size_t at = index; entries[at].step != nullptr; at = entries[at].parent) {
      auto& step = steps[static_cast<std::size_t>(entries[at].depth) - 1];
      step = *entries[at].step;
      step.from = std::string(entries[entries[at].parent].node);
    }
    return steps;
  };
  for (std::size_t front = 0; front < entries.size(); ++front) {
    if (entries[front].depth >= max_depth) continue;
    const auto it = adj.find(entries[front].node);
    if (it == adj.end()) continue;
    for (const auto& step : it->second) {
      if (step.to == target) return trail_to(front, step, it->first);
      if (seen.insert(step.to).second) {
        entries.push_back({step.to, front, &step, entries[front].depth + 1});
      }
    }
  }
  return std::nullopt;
}

const std::vector<PathStep>& TransitionGraph::incoming_to(std::string_view target) const {
  const auto it = incoming.find(target);
  return it == incoming.end() ? no_steps() : it->second;
}

}  // namespace serve::graph_search
