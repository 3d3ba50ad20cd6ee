/*
 * Builds a library whose types refer to each other by index and checks which interface names
 * extract_coclass_groups collects for a coclass. The references form a cycle, pass through a
 * trivial interface and leave the library, and the walk must end with each name listed once.
 */
#include "scripts/extract_tlb_relations/coclass_groups.h"

#include <gtest/gtest.h>

using namespace scripts::extract_tlb_relations;
namespace tl = brevane::typelib;

namespace {

tl::ImplementedType ref(int index, std::string name, int flags = 0) { return {index, std::move(name), flags}; }

tl::TypeInfo interface_type(std::string name, std::vector<tl::ImplementedType> bases) {
  tl::TypeInfo info;
  info.name = std::move(name);
  info.kind = tl::TypeKind::interface;
  info.implemented = std::move(bases);
  return info;
}

}  // namespace

TEST(CoclassGroups, CyclesCaseAndForeignReferences) {
  tl::TypeLibrary lib;
  lib.name = "Lib";
  // Each ref index is a position in this list, so moving an entry means renumbering the references
  // to it.
  lib.types = {
      interface_type("IA", {ref(1, "IB")}),                                     // 0: IA -> IB
      interface_type("IB", {ref(0, "IA"), ref(2, "ia"), {std::nullopt, "IForeign", 0}}),  // 1: back to IA
      interface_type("ia", {ref(3, "IDispatch")}),                              // 2: differs from IA in case only
      interface_type("IDispatch", {ref(4, "IHidden")}),                         // 3: trivial, walked, never listed
      interface_type("IHidden", {}),                                            // 4
  };
  tl::TypeInfo coclass;
  coclass.name = "Thing";
  coclass.kind = tl::TypeKind::coclass;
  coclass.implemented = {ref(0, "IA"), ref(4, "IHidden", tl::IMPLTYPEFLAG_FSOURCE)};
  lib.types.push_back(coclass);

  const auto groups = extract_coclass_groups(lib);
  ASSERT_EQ(groups.size(), 1u);
  // The order is depth first: below IB, ia leads through the unlisted IDispatch to IHidden before
  // IForeign has its turn. IHidden, met again as an event source, is not repeated.
  EXPECT_EQ(groups[0].interfaces, (std::vector<std::string>{"IA", "IB", "ia", "IHidden", "IForeign"}));
  EXPECT_EQ(groups[0].to_json().dump(),
            R"({"coclass":"Thing","library":"Lib","interfaces":["IA","IB","ia","IHidden","IForeign"]})");

  std::vector<std::string> names;
  // Empty and trivial names are skipped; X and x count as different.
  for (const char* name : {"", "IUnknown", "IDispatch", "X", "X", "x"}) add_unique(names, name);
  EXPECT_EQ(names, (std::vector<std::string>{"X", "x"}));
}
