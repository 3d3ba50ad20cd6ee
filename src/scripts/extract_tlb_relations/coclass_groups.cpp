/*
 * Collects, for each coclass of a type library, the interfaces it implements directly or through
 * their bases. extract_coclass_groups adds the name of each entry that is not a source, then the
 * names interface_closure finds by recursion. Names enter the lists through add_unique, so these
 * hold no empty, trivial or repeated name and keep the order of discovery.
 */
#include "scripts/extract_tlb_relations/coclass_groups.h"

#include <algorithm>

namespace scripts::extract_tlb_relations {

namespace tl = brevane::typelib;

namespace {

bool is_trivial(const std::string& name) { return name == "IDispatch" || name == "IUnknown"; }

// The source flag marks an event interface, which the coclass calls on its clients and does not
// implement itself.
bool is_source(const tl::ImplementedType& type) { return (type.flags & tl::IMPLTYPEFLAG_FSOURCE) != 0; }

// The referenced type's own description; nullptr for a type of another
// library, whose references this reader cannot follow.
const tl::TypeInfo* resolve(const tl::TypeLibrary& lib, const tl::ImplementedType& type) {
  // An absent, negative or too large index gives nullptr, and interface_closure then treats the
  // type as having no bases. Otherwise the pointer goes into lib.types and is valid only while
  // that vector is unchanged.
  if (!type.type_index || *type.type_index < 0 || static_cast<std::size_t>(*type.type_index) >= lib.types.size()) {
    return nullptr;
  }
  return &lib.types[static_cast<std::size_t>(*type.type_index)];
}

}  // namespace

nlohmann::ordered_json CoclassGroup::to_json() const {
  nlohmann::ordered_json out;
  out["coclass"] = coclass;
  out["library"] = library;
  out["interfaces"] = interfaces;
  return out;
}

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (name.empty() || is_trivial(name) || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

// Returns the bases of type but not type itself, each base ahead of its own bases. If IB derives
// from IA and IA from IUnknown, the closure of IB is just IA: IUnknown is visited, but add_unique
// drops it.
std::vector<std::string> interface_closure(const tl::TypeLibrary& lib, const tl::ImplementedType& type, int depth,
                                           std::set<std::string>& seen) {
  std::vector<std::string> result;
  if (depth > CLOSURE_DEPTH_LIMIT) return result;
  const tl::TypeInfo* info = resolve(lib, type);
  if (!info) return result;
  for (const tl::ImplementedType& base : info->implemented) {
    if (is_source(base) || base.name.empty() || seen.contains(base.name)) continue;
    // Marked before the recursion, so a cycle of bases ends. The set is shared by all branches, so
    // a base reached along two paths is expanded once.
    seen.insert(base.name);
    add_unique(result, base.name);
    for (const std::string& name : interface_closure(lib, base, depth + 1, seen)) add_unique(result, name);
  }
  return result;
}

std::vector<CoclassGroup> extract_coclass_groups(const tl::TypeLibrary& lib) {
  std::vector<CoclassGroup> groups;
  for (const tl::TypeInfo& type : lib.types) {
    if (type.kind != tl::TypeKind::coclass) continue;
    CoclassGroup group{type.name, lib.name, {}};
    for (const tl::ImplementedType& implemented : type.implemented) {
      if (is_source(implemented)) continue;
      add_unique(group.interfaces, implemented.name);
      // A fresh set for each entry, holding the entry's own name so that the closure cannot return
      // it. Bases shared by two entries are walked again, and add_unique keeps them once in the
      // group.
      std::set<std::string> seen;
      if (!implemented.name.empty()) seen.insert(implemented.name);
      for (const std::string& name : interface_closure(lib, implemented, 0, seen)) add_unique(group.interfaces, name);
    }
    // The size is taken after filtering, so IDispatch and IUnknown do not help a coclass reach the
    // minimum.
    if (group.interfaces.size() >= MIN_GROUP_SIZE) groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace scripts::extract_tlb_relations
