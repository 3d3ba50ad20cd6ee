/*
 * Reads the coclass side file into three shapes and caches each for the process. Both readers go
 * through for_each_group_row, which parses the rows and removes repeated interface names, and
 * differ in which rows they keep. The co-implementation map is not read from the file but derived
 * from the cached groups.
 */
#include "serve/graph/cast_groups.h"

#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>
#include <unordered_set>

namespace serve::graph_search {
namespace {

// The row's interface names, repeats removed (first occurrence kept). An
// `interfaces` that is not a list, and entries that are not texts, count as
// nothing.
std::vector<std::string> distinct_interfaces(const kb::Json& row) {
  std::vector<std::string> names;
  const kb::Json& interfaces = kb::field(row, "interfaces");
  if (!interfaces.is_array()) return names;
  std::unordered_set<std::string> seen;
  for (const auto& item : interfaces) {
    // insert reports whether the name is new, so the set filters repeats while the vector keeps
    // the stored order.
    if (item.is_string() && seen.insert(item.get<std::string>()).second) names.push_back(item.get<std::string>());
  }
  return names;
}

// Visits the object rows of the file with their distinct interfaces.
template <class Visit>
void for_each_group_row(const fs::path& path, Visit&& visit) {
  const auto text = read_optional_text(path);
  if (!text) return;
  kb::for_each_json_line(*text, path, {.not_object = kb::NonObjectRow::skip},
                         [&](kb::Json&& row, std::size_t) { visit(row, distinct_interfaces(row)); });
}

SingleEntryCache<CastGroups> cast_groups_cache;
SingleEntryCache<CoclassGroupRecords> records_cache;
SingleEntryCache<CoImplMap> coimpl_cache;

}  // namespace

std::int64_t CastGroups::count_of(std::string_view name) const {
  const auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

CastGroups read_cast_groups(const fs::path& path) {
  CastGroups result;
  for_each_group_row(path, [&](const kb::Json&, std::vector<std::string> names) {
    // A row with one distinct interface links nothing, so it is neither stored nor counted; the
    // hub threshold therefore compares against groups of two or more.
    if (names.size() < 2) return;
    // The names are distinct within a row, so a row raises each count by one at most, even if it
    // lists a name twice.
    for (const auto& name : names) ++result.counts[name];
    names.shrink_to_fit();
    result.groups.push_back(std::move(names));
  });
  result.groups.shrink_to_fit();
  return result;
}

CoclassGroupRecords read_cast_group_records(const fs::path& path) {
  CoclassGroupRecords records;
  for_each_group_row(path, [&](const kb::Json& row, std::vector<std::string> names) {
    // Unlike in read_cast_groups, a row with a single interface is kept here, since it still tells
    // which coclass implements it.
    if (names.empty()) return;
    records.push_back({kb::field(row, "coclass"), kb::field(row, "library"), std::move(names)});
  });
  return records;
}

CoImplMap coimpl_from(const CastGroups& groups) {
  CoImplMap map;
  for (const auto& group : groups.groups) {
    for (const auto& name : group) {
      auto& siblings = map[name];
      for (const auto& other : group) {
        // Interfaces that share several groups are added once per group; the pass below removes
        // the repeats. Groups {A, B} and {A, B, C} give A the list B, B, C, which becomes B, C.
        if (other != name) siblings.push_back(other);
      }
    }
  }
  for (auto& [name, siblings] : map) {
    std::sort(siblings.begin(), siblings.end());
    // unique drops only adjacent repeats, so it depends on the sort just before it.
    siblings.erase(std::unique(siblings.begin(), siblings.end()), siblings.end());
    siblings.shrink_to_fit();
  }
  return map;
}

Fill<CastGroups> cast_groups_entry() {
  // The configured path is looked up inside the fill, not on each call, so a later settings change
  // does not affect a value already cached.
  return cast_groups_cache.get_entry(
      [] { return read_for_cache<CastGroups>(read_cast_groups, serve::config::settings().CAST_GROUPS); });
}

std::shared_ptr<const CastGroups> _load_cast_groups() { return cast_groups_entry().value; }

std::shared_ptr<const CoclassGroupRecords> load_cast_group_records() {
  return records_cache.get([] {
    return read_for_cache<CoclassGroupRecords>(read_cast_group_records, serve::config::settings().CAST_GROUPS);
  });
}

std::shared_ptr<const CoImplMap> load_coimpl() {
  return coimpl_cache.get([] {
    const auto groups = cast_groups_entry();
    // The map inherits keep from the groups: if they came from a failed read, the empty map is
    // served once and the next call tries again.
    return Fill<CoImplMap>{std::make_shared<const CoImplMap>(coimpl_from(*groups.value)), groups.keep};
  });
}

}  // namespace serve::graph_search
