// Cast bridges: the ordered interface pairs between which a COM cast
// (QueryInterface) is known to work, from the fixed bridges and from the
// coclass groups. An interface in more than CAST_HUB_THRESHOLD groups is a
// generic hub and takes part in no group bridge.
//
//   cast_qi_verified("IZurazaDocument3D", "IZurazaDocument")  -> true
//   cast_pairs(groups, 10)   // every bridge, sorted by (source, target)
//
// The pure functions take their groups and threshold; the process-wide ones
// use the cached coclass groups and the threshold read once at start-up.
// Thread-safe.
#pragma once

#include "brevane/runtime/environment.h"
#include "serve/graph/cast_groups.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::graph_search {

using CastPair = std::pair<std::string, std::string>;

// Orders pairs by (source, target) and takes pairs of string views for lookups.
struct CastPairLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};
using CastPairSet = std::set<CastPair, CastPairLess>;

// Fixed bridges, in this direction only.
inline const std::array<CastPair, 3> _CAST_BRIDGES = {{
    {"IZurazaDocument", "IZurazaDocument3D"},
    {"IView", "IDrawingContainer"},
    {"IView", "IFragmentDocument"},
}};

inline constexpr std::int64_t DEFAULT_CAST_HUB_THRESHOLD = 10;

// ZURAZA_CAST_HUB_THRESHOLD of `env` by the lenient integer rule, 10 when
// unset or unparsable.
std::int64_t cast_hub_threshold_from(const brevane::runtime::EnvLookup& env);

// The process's threshold, read from the environment at process start.
extern const std::int64_t CAST_HUB_THRESHOLD;

// Every bridge of `groups` under `hub_threshold` plus the fixed bridges,
// sorted ascending by (source, target), code-point order.
std::vector<CastPair> cast_pairs(const CastGroups& groups, std::int64_t hub_threshold);

// Whether `pairs` backs a cast between src and dst in either direction; an
// empty name is never, an equal pair always backed.
bool cast_qi_verified(const CastPairSet& pairs, std::string_view src, std::string_view dst);

// Process-wide: the pairs of the cached coclass groups (recomputed per call),
// their set (cached), and the check against that set.
std::vector<CastPair> _cast_pairs();
std::shared_ptr<const CastPairSet> _cast_pair_set();
bool cast_qi_verified(std::string_view src, std::string_view dst);

}  // namespace serve::graph_search
