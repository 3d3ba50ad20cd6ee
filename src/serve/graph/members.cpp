/*
 * Lists the members of an interface as signature texts or as JSON records, and finds the owners of
 * a member name. Listings walk the interface's own nodes first and then, on request, those of its
 * siblings from the co-implementation map, marking each with the sibling it came through.
 * member_projection gives records their common shape, and owner_rank relies on the keys it sets.
 */
#include "serve/graph/members.h"

#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"
#include "serve/index/signature.h"

#include <algorithm>

namespace serve::graph_search {
namespace {

// Visits every member node of `iface` in member order.
template <class Visit>
void for_each_member_node(const Index& ix, std::string_view iface, Visit&& visit) {
  // The owner table is keyed by lower-cased names; an unknown interface visits nothing.
  const auto* names = ix.members_by_owner().find(brevane::text::lower(iface));
  if (!names) return;
  for (const auto& name : *names) {
    for (const auto& node : ix.member_nodes(iface, name)) visit(node);
  }
}

// The siblings of `iface` (exact lookup), in code-point order.
const std::vector<std::string>* siblings_of(const CoImplMap& coimpl, std::string_view iface) {
  // The lookup is exact, so a name in another letter case finds no siblings even though the owner
  // lookup above ignores case.
  const auto it = coimpl.find(iface);
  return it == coimpl.end() ? nullptr : &it->second;
}

// The display name of a type object: the first truthy of api_type, name and
// vt_name, else the stored name; null for anything that is not an object.
kb::Json type_display(const kb::Json& type_object) {
  if (!type_object.is_object()) return nullptr;
  // The order is the preference: an empty api_type beside the name "long" gives "long". If none is
  // truthy, the stored name is returned as it is, possibly empty or null.
  for (const char* key : {"api_type", "name", "vt_name"}) {
    const kb::Json& value = kb::field(type_object, key);
    if (truthy(value)) return value;
  }
  return kb::field(type_object, "name");
}

bool kind_selected(const serve::verify::Node& node, const std::set<std::string>& kinds) {
  // An empty set means no filter. Once kinds are given, a node whose kind is missing or not text
  // is left out.
  if (kinds.empty()) return true;
  const kb::Json& kind = kb::field(node, "member_kind");
  return kind.is_string() && kinds.count(kind.get<std::string>()) != 0;
}

// Sort key of an owner record.
struct OwnerRank {
  // The defaulted comparison goes through the fields in declaration order, so reordering them
  // changes the sort.
  int container;
  int interface_getter;
  std::string owner;
  auto operator<=>(const OwnerRank&) const = default;
};

OwnerRank owner_rank(const Record& record) {
  // The record is const, and reading an absent key of a const JSON object is undefined, so it must
  // come from member_projection, which sets owner, member_kind and return_type.
  const std::string owner = kb::text_or_empty(record["owner"]);
  const bool getter =
      record["member_kind"] == "property_get" && kb::text_or_empty(record["return_type"]).starts_with("I");
  // Lower sorts first: IModelContainer leads, then property getters whose return type starts with
  // "I", then the rest, each tier by owner name.
  return {owner == "IModelContainer" ? 0 : 1, getter ? 0 : 1, owner};
}

}  // namespace

std::vector<std::string> members_of(const Index& ix, const CoImplMap& coimpl, std::string_view iface, int limit,
                                    bool include_inherited) {
  std::vector<std::string> out;
  // This also keeps a negative limit from turning into a huge size in the cast below.
  if (limit <= 0) return out;
  const auto full = [&] { return out.size() >= static_cast<std::size_t>(limit); };
  for_each_member_node(ix, iface, [&](const serve::verify::Node& node) {
    // The visit cannot be stopped early, so once the list is full the remaining nodes are passed
    // over without building a signature.
    if (!full()) out.push_back(serve::verify::_member_signature(node, &ix.enums()));
  });
  if (!include_inherited || full()) return out;
  if (const auto* siblings = siblings_of(coimpl, iface)) {
    for (const auto& sibling : *siblings) {
      for_each_member_node(ix, sibling, [&](const serve::verify::Node& node) {
        // Sibling members fill only the room that is left: with limit 5 and 3 own members, at most
        // 2 are added. Nothing removes repeats, so a member that both interfaces have appears
        // twice, the second time with the suffix.
        if (!full()) out.push_back(serve::verify::_member_signature(node, &ix.enums()) + "  (via " + sibling + ")");
      });
    }
  }
  return out;
}

std::vector<std::string> members_of(const Index& ix, std::string_view iface, int limit, bool include_inherited) {
  return members_of(ix, *load_coimpl(), iface, limit, include_inherited);
}

Record _parameter_projection(const kb::Json& param) {
  Record record;
  record["name"] = kb::field(param, "name");
  record["type"] = type_display(kb::field(param, "type"));
  record["default"] = kb::field(param, "default");
  const kb::Json& flags = kb::field(param, "flags");
  // Flags that are missing or not a list become an empty list, so readers can always iterate over
  // them.
  record["flags"] = flags.is_array() ? flags : kb::Json::array();
  return record;
}

Record member_projection(const Index& ix, const serve::verify::Node& node, std::string_view via) {
  Record record;
  record["name"] = kb::field(node, "name");
  record["owner"] = kb::field(node, "owner");
  record["member_kind"] = kb::field(node, "member_kind");
  record["signature"] = serve::verify::_member_signature(node, &ix.enums());
  record["return_type"] = type_display(kb::field(node, "return_type"));
  // Created as an array explicitly, because a default Record is null and a member without
  // parameters should show [].
  Record parameters = Record::array();
  const kb::Json& stored = kb::field(node, "parameters");
  if (stored.is_array()) {
    for (const auto& param : stored) {
      // Entries that are not objects are dropped, so the list can be shorter than the stored one.
      if (param.is_object()) parameters.push_back(_parameter_projection(param));
    }
  }
  record["parameters"] = std::move(parameters);
  record["risk"] = kb::field(node, "risk");
  record["source_typelib"] = kb::field(node, "source_typelib");
  // The key exists only on members reached through a sibling; its absence marks an own member.
  if (!via.empty()) record["via"] = std::string(via);
  return record;
}

std::vector<Record> member_records(const Index& ix, const CoImplMap& coimpl, std::string_view iface,
                                   const std::set<std::string>& kinds, bool include_via) {
  std::vector<Record> out;
  for_each_member_node(ix, iface, [&](const serve::verify::Node& node) {
    // Unlike members_of there is no limit here: each node of a selected kind yields a record.
    if (kind_selected(node, kinds)) out.push_back(member_projection(ix, node));
  });
  if (!include_via) return out;
  if (const auto* siblings = siblings_of(coimpl, iface)) {
    for (const auto& sibling : *siblings) {
      for_each_member_node(ix, sibling, [&](const serve::verify::Node& node) {
        if (kind_selected(node, kinds)) out.push_back(member_projection(ix, node, sibling));
      });
    }
  }
  return out;
}

std::vector<Record> member_records(const Index& ix, std::string_view iface, const std::set<std::string>& kinds,
                                   bool include_via) {
  return member_records(ix, *load_coimpl(), iface, kinds, include_via);
}

std::vector<Record> owner_records_for_member(const Index& ix, std::string_view member, bool exclude_collections) {
  const std::string name_key = brevane::text::lower(member);
  std::vector<Record> records;
  for (const auto& [key, nodes] : ix.members()) {
    // The table's keys carry more than the name, so finding all owners of a name takes a scan of
    // the whole table.
    if (key.name != name_key) continue;
    for (const auto& node : nodes) {
      const std::string owner = kb::text_or_empty(kb::field(node, "owner"));
      // Collections are recognised by spelling alone: "ISheets" is dropped, and so is any other
      // owner that starts with "I" and ends with "s".
      if (exclude_collections && owner.starts_with("I") && owner.ends_with("s")) continue;
      records.push_back(member_projection(ix, node));
    }
  }
  // Ranks are computed once per record and sorted with the record's index, so the JSON objects do
  // not move during the sort. Only the rank is compared; equal ranks keep the order in which they
  // were found.
  std::vector<std::pair<OwnerRank, std::size_t>> ranks;
  for (std::size_t i = 0; i < records.size(); ++i) ranks.emplace_back(owner_rank(records[i]), i);
  std::stable_sort(ranks.begin(), ranks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Record> sorted;
  for (const auto& [rank, i] : ranks) sorted.push_back(std::move(records[i]));
  return sorted;
}

std::vector<std::string> nearest(const Index& ix, std::string_view symbol) {
  // The last dot splits the symbol: "A.B.C" looks for a member near "C" in owner "A.B". Without a
  // dot the symbol is taken as a type name.
  const auto dot = symbol.rfind('.');
  if (dot == std::string_view::npos) return ix.nearest_types(symbol);
  return ix.nearest_members(symbol.substr(0, dot), symbol.substr(dot + 1));
}

}  // namespace serve::graph_search
