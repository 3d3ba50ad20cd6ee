/*
 * Builds the set of interface pairs that back a cast and answers lookups against it. cast_pairs
 * merges the fixed bridges with the pairs found inside each coclass group; _cast_pair_set caches
 * that result as a set, and the two-name cast_qi_verified looks names up there.
 */
#include "serve/graph/cast_bridges.h"

#include "serve/graph/safe_int.h"

namespace serve::graph_search {
namespace {

SingleEntryCache<CastPairSet> pair_set_cache;

}  // namespace

std::int64_t cast_hub_threshold_from(const brevane::runtime::EnvLookup& env) {
  // The "10" for an unset variable repeats DEFAULT_CAST_HUB_THRESHOLD, so both must change
  // together.
  const auto text = env("ZURAZA_CAST_HUB_THRESHOLD").value_or("10");
  return _safe_int(kb::Json(text), DEFAULT_CAST_HUB_THRESHOLD);
}

const std::int64_t CAST_HUB_THRESHOLD = cast_hub_threshold_from(brevane::runtime::process_env);

std::vector<CastPair> cast_pairs(const CastGroups& groups, std::int64_t hub_threshold) {
  CastPairSet pairs(_CAST_BRIDGES.begin(), _CAST_BRIDGES.end());
  for (const auto& group : groups.groups) {
    std::vector<const std::string*> members;
    for (const auto& name : group) {
      // A count equal to the threshold still takes part: at 10, an interface in 10 groups stays
      // and one in 11 is left out. Members A and B that remain give both (A, B) and (B, A).
      if (groups.count_of(name) <= hub_threshold) members.push_back(&name);
    }
    for (const auto* a : members) {
      for (const auto* b : members) {
        if (*a != *b) pairs.emplace(*a, *b);
      }
    }
  }
  return {pairs.begin(), pairs.end()};
}

bool cast_qi_verified(const CastPairSet& pairs, std::string_view src, std::string_view dst) {
  if (src.empty() || dst.empty()) return false;
  if (src == dst) return true;
  const auto backed = [&](std::string_view a, std::string_view b) {
    return pairs.find(std::pair<std::string_view, std::string_view>(a, b)) != pairs.end();
  };
  // The fixed bridges are stored in one direction only, so the reverse order has to be tried as
  // well.
  return backed(src, dst) || backed(dst, src);
}

std::vector<CastPair> _cast_pairs() { return cast_pairs(*_load_cast_groups(), CAST_HUB_THRESHOLD); }

std::shared_ptr<const CastPairSet> _cast_pair_set() {
  return pair_set_cache.get([] {
    const auto groups = cast_groups_entry();
    const auto pairs = cast_pairs(*groups.value, CAST_HUB_THRESHOLD);
    // Passing on keep stops a set built after a failed read of the groups from being cached.
    return Fill<CastPairSet>{std::make_shared<const CastPairSet>(pairs.begin(), pairs.end()), groups.keep};
  });
}

bool cast_qi_verified(std::string_view src, std::string_view dst) {
  if (src.empty() || dst.empty()) return false;
  if (src == dst) return true;
  return cast_qi_verified(*_cast_pair_set(), src, dst);
}

}  // namespace serve::graph_search
