// Member listings from the API index: every member of an interface, with the
// members reachable on the same COM object through co-implemented sibling
// interfaces, as signature texts or as member records, and every owner of a
// member name.
//
//   members_of(ix, "IPart7")
//     -> {"IPart7.Update() -> void  [method]", ...,
//         "IModelObject.Name -> BSTR  [property_get]  (via IModelObject)"}
//   owner_records_for_member(ix, "update")   // IModelContainer first
//
// Members of one interface come in code-point order of their names, the
// nodes of each name in file order; siblings in code-point order. The
// overloads without a CoImplMap use load_coimpl(). Pure reads of shared,
// immutable data; safe from any thread. Every call builds new records.
#pragma once

#include "serve/graph/cast_groups.h"
#include "serve/index/index.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace serve::graph_search {

using serve::verify::Index;
using Record = nlohmann::ordered_json;

inline constexpr int DEFAULT_MEMBER_LIMIT = 40;

// Signature texts (with enum hints) of the interface's own members, then,
// when `include_inherited`, of each sibling's members with "  (via S)"; the
// first `limit` (none when limit <= 0).
std::vector<std::string> members_of(const Index& ix, const CoImplMap& coimpl, std::string_view iface,
                                    int limit = DEFAULT_MEMBER_LIMIT, bool include_inherited = true);
std::vector<std::string> members_of(const Index& ix, std::string_view iface, int limit = DEFAULT_MEMBER_LIMIT,
                                    bool include_inherited = true);

// {name, type, default, flags} of one parameter object.
Record _parameter_projection(const kb::Json& param);

// {name, owner, member_kind, signature, return_type, parameters, risk,
// source_typelib[, via]} of one member node; `via` only when not empty.
Record member_projection(const Index& ix, const serve::verify::Node& node, std::string_view via = {});

// Member records of the interface, then (when `include_via`) of its siblings
// with `via`; a non-empty `kinds` keeps only nodes whose member_kind it holds.
std::vector<Record> member_records(const Index& ix, const CoImplMap& coimpl, std::string_view iface,
                                   const std::set<std::string>& kinds = {}, bool include_via = true);
std::vector<Record> member_records(const Index& ix, std::string_view iface, const std::set<std::string>& kinds = {},
                                   bool include_via = true);

// Member records of every owner of `member` (letter case ignored), sorted:
// IModelContainer first, then getters returning an interface, then by owner.
// `exclude_collections` drops owners named I...s (IDocuments).
std::vector<Record> owner_records_for_member(const Index& ix, std::string_view member,
                                             bool exclude_collections = false);

// Nearest valid names: "Owner.Member" asks for members of Owner (split at the
// last "."), anything else for type names.
std::vector<std::string> nearest(const Index& ix, std::string_view symbol);

}  // namespace serve::graph_search
