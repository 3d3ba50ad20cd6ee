// Small knowledge-base files for the graph search tests.
#pragma once

#include "serve/graph/transition_graph.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace serve::graph_search::fixture {

// One api_transition row between two interfaces.
inline std::string edge(const std::string& from, const std::string& to, const std::string& member,
                        const std::string& kind = "property_get", int req = 0) {
  nlohmann::ordered_json row = {{"id", "e:" + from + "." + member}, {"kind", "api_transition"},
                                {"from", "type:" + from},          {"to", "type:" + to},
                                {"member", member},                {"member_kind", kind},
                                {"required_param_count", req},     {"risk", "safe_read"},
                                {"source", "typelib"}};
  return row.dump() + "\n";
}

// A cast_groups.jsonl line.
inline std::string group(const std::string& coclass, const std::vector<std::string>& interfaces) {
  return nlohmann::ordered_json{{"coclass", coclass}, {"library", "kAPI7"}, {"interfaces", interfaces}}.dump() + "\n";
}

// The graph of `edges` with the coclass groups of `groups` (cast_groups.jsonl text).
inline TransitionGraph graph_of(const testing_support::TempDir& dir, const std::string& edges,
                                const std::string& groups = "", std::int64_t threshold = 10) {
  const auto edges_path = dir.write("graph/static_edges.jsonl", edges);
  const auto groups_path = dir.write("graph/cast_groups.jsonl", groups);
  return TransitionGraph::read(edges_path, read_cast_groups(groups_path), threshold);
}

// The JSON records of `steps`, for exact comparisons with key order.
inline std::vector<std::string> dumped(const std::vector<PathStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(to_json(step).dump());
  return out;
}

}  // namespace serve::graph_search::fixture
