// Coclass co-implementation groups of a type library: for every coclass,
// the interfaces it implements (event-source interfaces left out) followed,
// depth first, by the interfaces those derive from, when that gives two or
// more names. Objects of one group may call each other's members and may be
// cast between its interfaces.
//
//   auto lib = brevane::typelib::load_typelib(bin / "kAPI7.tlb");
//   for (const CoclassGroup& g : extract_coclass_groups(lib)) ...
//   // {"Part7", "ZurazaAPI7", {"IZurazaAPIObject", "IModelObject", "IPart7"}}
//
// Pure functions over the reader's plain data; safe from any thread.
#pragma once

#include "brevane/typelib/typelib.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace scripts::extract_tlb_relations {

// References are followed at most this many levels below each interface a
// coclass implements directly (levels 0 to 4 are walked).
inline constexpr int CLOSURE_DEPTH_LIMIT = 4;
inline constexpr std::size_t MIN_GROUP_SIZE = 2;

struct CoclassGroup {
  std::string coclass;
  std::string library;
  std::vector<std::string> interfaces;

  nlohmann::ordered_json to_json() const;
};

// The groups of the library's coclasses, in type index order.
std::vector<CoclassGroup> extract_coclass_groups(const brevane::typelib::TypeLibrary& lib);

// The interfaces that `type` derives from, recursively, in depth-first
// pre-order; names in `seen` are neither listed nor walked again.
std::vector<std::string> interface_closure(const brevane::typelib::TypeLibrary& lib,
                                           const brevane::typelib::ImplementedType& type, int depth,
                                           std::set<std::string>& seen);

// Appends `name` unless it is empty, IDispatch, IUnknown or already listed.
void add_unique(std::vector<std::string>& names, const std::string& name);

}  // namespace scripts::extract_tlb_relations
