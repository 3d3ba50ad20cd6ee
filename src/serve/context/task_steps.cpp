/*
 * Builds path steps from index nodes and picks the best one among several. Steps made from nodes
 * go through member_step, so retrieved members and creation methods carry the same fields. Both
 * selectors keep the smallest tuple key under a strict comparison, so the first of equal
 * candidates wins and the choice is repeatable.
 */
#include "serve/context/task_steps.h"

#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace serve::graph_search {
namespace {

namespace kb = serve::kb;

// The stored text of an optional field: absent, null or empty gives nothing.
std::optional<std::string> text_or_none(const Node& node, std::string_view key) {
  const auto& value = kb::field(node, key);
  if (value.is_null()) return std::nullopt;
  return kb::plain_text(value);
}

std::int64_t parameter_count(const Node& node) {
  const auto& params = kb::field(node, "parameters");
  return params.is_array() ? static_cast<std::int64_t>(params.size()) : 0;
}

// A return type stored as anything but an object counts as none, and _api_type turns the null into
// "".
const kb::Json* return_type_of(const Node& node) {
  const auto& value = kb::field(node, "return_type");
  return value.is_object() ? &value : nullptr;
}

// This is a spelling test only: "Documents" passes, and so does "Radius".
bool ends_with_plural_s(const std::optional<std::string>& name) { return name && name->ends_with('s'); }

}  // namespace

std::string _api_type(const kb::Json* type_obj) {
  if (!type_obj || !type_obj->is_object()) return {};
  for (const char* key : {"api_type", "name"}) {
    const auto& value = kb::field(*type_obj, key);
    if (truthy(value)) return kb::plain_text(value);
  }
  return {};
}

std::vector<std::pair<std::string, const Node*>> _member_return_types(const Index& ix, std::string_view symbol,
                                                                      bool prefer_create) {
  std::vector<std::pair<std::string, const Node*>> out;
  const auto dot = symbol.rfind('.');
  if (dot == std::string_view::npos) return out;
  std::vector<const Node*> nodes;
  // These pointers go on to the caller, so the nodes must outlive the result.
  for (const auto& node : ix.member_nodes(symbol.substr(0, dot), symbol.substr(dot + 1))) nodes.push_back(&node);
  if (prefer_create) {
    // The partition is stable, so file order holds among the methods and among the rest.
    std::stable_partition(nodes.begin(), nodes.end(),
                          [](const Node* node) { return kb::text_field(*node, "member_kind") == "method"; });
  }
  for (const Node* node : nodes) {
    auto type = _api_type(return_type_of(*node));
    if (!type.empty()) out.emplace_back(std::move(type), node);
  }
  return out;
}

PathStep member_step(std::string_view from, const Node& node, std::string to) {
  PathStep step;
  step.from = std::string(from);
  step.member = text_or_none(node, "name");
  step.kind = text_or_none(node, "member_kind");
  step.to = std::move(to);
  step.req = parameter_count(node);
  step.risk = text_or_none(node, "risk");
  return step;
}

bool is_create_method(std::string_view kind, std::string_view name) {
  if (kind != "method") return false;
  const auto lowered = brevane::text::lower(name);
  // "add" must be the whole name but "create" only its beginning: "CreateSketch" counts, "AddLine"
  // does not.
  return lowered == "add" || lowered.starts_with("create");
}

std::optional<PathStep> _append_create_step(const Index& ix, std::string_view from_type) {
  const auto* names = ix.members_by_owner().find(brevane::text::lower(from_type));
  if (!names) return std::nullopt;
  std::optional<PathStep> best;
  std::tuple<int, std::int64_t> best_key;
  // Names in code-point order and nodes in file order, so the first of equal
  // keys is a fixed choice.
  for (const auto& name : *names) {
    // Only the name is tested here, with the kind assumed; each node's real kind is checked below.
    if (!is_create_method("method", name)) continue;
    for (const auto& node : ix.member_nodes(from_type, name)) {
      if (kb::text_field(node, "member_kind") != "method") continue;
      auto type = _api_type(return_type_of(node));
      if (type.empty()) continue;
      PathStep step = member_step(from_type, node, std::move(type));
      // The listed name replaces the node's own, so the step has a member even where the node's
      // field is null.
      step.member = name;
      // Add with three parameters has the key (0, 3) and beats a Create method with none, (1, 0).
      const std::tuple<int, std::int64_t> key{brevane::text::lower(name) == "add" ? 0 : 1, step.req};
      if (!best || key < best_key) {
        best = std::move(step);
        best_key = key;
      }
    }
  }
  return best;
}

const PathStep* _best_incoming_access(const TransitionGraph& tg, std::string_view target) {
  const PathStep* best = nullptr;
  std::tuple<int, std::int64_t, std::string_view> best_key;
  for (const auto& step : tg.incoming_to(target)) {
    if (step.is_cast()) continue;
    // A plural getter ranks 0, a singular getter or a plural member of another kind 1, and the
    // rest 2. Within rank 1 the parameter count decides before the name does.
    const int rank = (step.kind == "property_get" ? 0 : 1) + (ends_with_plural_s(step.member) ? 0 : 1);
    const std::tuple<int, std::int64_t, std::string_view> key{rank, step.req,
                                                              step.member ? std::string_view(*step.member) : ""};
    if (!best || key < best_key) {
      best = &step;
      best_key = key;
    }
  }
  return best;
}

}  // namespace serve::graph_search
