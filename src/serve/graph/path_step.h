// One step of an API path: a member call (property read, property write,
// method) that returns another interface, or a COM cast between two
// interfaces that one coclass implements together.
//
//   {"member": "Documents", "kind": "property_get", "to": "IDocuments",
//    "req": 0, "risk": "safe_read", "from": "IApplication"}
//
// A plain value; copies are independent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace serve::graph_search {

inline constexpr const char* CAST_KIND = "cast";
inline constexpr const char* CAST_RISK = "safe_read";

struct PathStep {
  std::optional<std::string> member;  // the member name; "cast(_, 'IX')" on casts; absent in the edge: null
  std::optional<std::string> kind;    // property_get, property_put, method or cast; absent in the edge: null
  std::string to;                     // the interface reached
  std::int64_t req = 0;               // parameters the call must be given
  std::optional<std::string> risk;    // risk label; "safe_read" on casts
  std::optional<bool> qi_verified;    // cast steps only
  std::optional<std::string> from;    // the interface left; set on path results and incoming records

  bool is_cast() const { return kind == CAST_KIND; }
  bool operator==(const PathStep&) const = default;
};

// The cast step from any interface to `target`.
PathStep make_cast_step(const std::string& target, bool qi_verified);

// The step's record in its fixed key order: member, kind, to, req, risk,
// then qi_verified (casts) and from (when set).
nlohmann::ordered_json to_json(const PathStep& step);

}  // namespace serve::graph_search
