/*
 * Checks how the members of an interface are listed, as text lines and as JSON records, and how a
 * member name leads back to its owners or to similar names. The index comes from the shared node
 * rows, while the map of sibling interfaces is written by hand in each call. Own members come
 * first and members reached through a sibling follow, marked with the interface they come from.
 */
#include "serve/graph/members.h"

#include "index_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using fixture::index_of;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The values of the enum as a signature shows them, sorted by value and then by name. "x" is
// printed unchanged but sorts as 0, which puts o3d_unknown between o3d_point3D and o3d_planeXOY.
const std::string HINT = " {o3d_point3D=0, o3d_unknown=x, o3d_planeXOY=1, o3d_twin=1, o3d_axis=2}";

// Each interface names the other, so the lookup works from either side. Keys must be spelled as in
// the queries, because siblings are looked up by exact name.
CoImplMap part_coclass() { return {{"IPart7", {"IModelObject"}}, {"IModelObject", {"IPart7"}}}; }

// The parentheses around the conditional are needed: + binds tighter than ?:, so without them the
// whole concatenation would become the condition.
std::vector<std::string> owners_and_vias(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["owner"].get<std::string>() + "." + r["name"].get<std::string>() +
                                              (r.contains("via") ? " via " + r["via"].get<std::string>() : ""));
  return out;
}

TEST(MembersOfTest, OwnMembersInNameOrderThenSiblings) {
  TempDir dir;
  const auto ix = index_of(dir);
  // Update is the first IPart7 row in the file but the last own line here, which shows the sorting
  // by name. The sibling's Update is listed as well, although IPart7 has a member of that name.
  EXPECT_THAT(members_of(ix, part_coclass(), "IPart7"),
              ElementsAre("IPart7.GetObject(kind: ksObj3dTypeEnum" + HINT + ") -> IModelObject  [method]",
                          "IPart7.Name -> BSTR  [property_get]", "IPart7.Name(value: BSTR) -> void  [property_put]",
                          "IPart7.Part -> IPart7  [property_get]", "IPart7.Update() -> VT_BOOL  [method]",
                          "IModelObject.Parent -> IPart7  [property_get]  (via IModelObject)",
                          "IModelObject.Update() -> void  [method]  (via IModelObject)"));
  EXPECT_EQ(members_of(ix, part_coclass(), "IPart7", 40, false).size(), 5u);
  EXPECT_THAT(members_of(ix, part_coclass(), "IPart7", 2), ElementsAre(testing::StartsWith("IPart7.GetObject"),
                                                                        "IPart7.Name -> BSTR  [property_get]"));
  EXPECT_THAT(members_of(ix, part_coclass(), "IPart7", 0), IsEmpty());
  // another letter case finds the own members, but the sibling lookup is exact
  EXPECT_EQ(members_of(ix, part_coclass(), "ipart7").size(), 5u);
  // an interface the index does not know still lists its siblings
  EXPECT_THAT(members_of(ix, {{"IGhost", {"IModelObject"}}}, "IGhost"),
              ElementsAre("IModelObject.Parent -> IPart7  [property_get]  (via IModelObject)",
                          "IModelObject.Update() -> void  [method]  (via IModelObject)"));
}

TEST(MembersOfTest, LimitAppliesAfterOwnMembers) {
  TempDir dir;
  std::string nodes;
  // Starting at 100 keeps all numbers three digits long, so the order by name equals the numeric
  // order and M100 to M139 are the first 40.
  for (int i = 0; i < 45; ++i) {
    nodes += R"({"kind":"member","owner":"IBig","name":"M)" + std::to_string(100 + i) + R"(","member_kind":"method"})" "\n";
  }
  // With 45 own members the default limit of 40 is used up before the sibling's turn, so Extra
  // must not appear.
  nodes += R"({"kind":"member","owner":"ISib","name":"Extra","member_kind":"method"})" "\n";
  const auto ix = index_of(dir, nodes);
  const auto listed = members_of(ix, {{"IBig", {"ISib"}}}, "IBig");
  ASSERT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed.front(), "IBig.M100() -> void  [method]");
  EXPECT_EQ(listed.back(), "IBig.M139() -> void  [method]");
}

TEST(MemberRecordsTest, RecordShapeAndKeyOrder) {
  TempDir dir;
  const auto ix = index_of(dir);
  const auto records = member_records(ix, part_coclass(), "IPart7");
  ASSERT_EQ(records.size(), 7u);
  // Comparing the dumped text checks the key order as well as the values. Keys without data stay
  // in the record as null, here source_typelib, which the GetObject row does not have.
  EXPECT_EQ(records[0].dump(),
            R"({"name":"GetObject","owner":"IPart7","member_kind":"method","signature":"IPart7.GetObject(kind: )"
            R"(ksObj3dTypeEnum)" + HINT + R"() -> IModelObject  [method]","return_type":"IModelObject",)"
            R"("parameters":[{"name":"kind","type":"ksObj3dTypeEnum","default":1,"flags":["in","optional"]}],)"
            R"("risk":"safe_read","source_typelib":null})");
  // The row has empty strings for api_type and name, so the type falls through to vt_name.
  EXPECT_EQ(records[1]["return_type"], "BSTR");
  // A member without a return type has null here although its signature says void. The sibling is
  // named in the last key, "via", and not in the signature as in the text listing.
  EXPECT_EQ(records[6].dump(),
            R"({"name":"Update","owner":"IModelObject","member_kind":"method","signature":"IModelObject.Update() )"
            R"(-> void  [method]","return_type":null,"parameters":[],"risk":"write","source_typelib":null,)"
            R"("via":"IModelObject"})");
  // a parameter that is not an object is left out; missing type, default and flags
  const auto items = member_records(ix, {}, "IModelContainer", {"property_get"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["parameters"].dump(), R"([{"name":"index","type":null,"default":null,"flags":[]}])");
}

TEST(MemberRecordsTest, KindFilterAndSiblings) {
  TempDir dir;
  const auto ix = index_of(dir);
  // The kind filter covers siblings too: IModelObject.Parent is a property_get and disappears,
  // while its Update stays.
  EXPECT_THAT(owners_and_vias(member_records(ix, part_coclass(), "IPart7", {"method"})),
              ElementsAre("IPart7.GetObject", "IPart7.Update", "IModelObject.Update via IModelObject"));
  EXPECT_THAT(owners_and_vias(member_records(ix, part_coclass(), "IPart7", {"method"}, false)),
              ElementsAre("IPart7.GetObject", "IPart7.Update"));
  // An empty set of kinds means no filter, not an empty result.
  EXPECT_EQ(member_records(ix, part_coclass(), "IPart7", {}).size(), 7u);
  EXPECT_THAT(member_records(ix, part_coclass(), "INothing"), IsEmpty());
}

TEST(OwnerRecordsTest, ContainerFirstThenInterfaceGettersThenOwnerName) {
  TempDir dir;
  const auto ix = index_of(dir);
  // IModelContainer leads although its Part is a method. The two getters follow by owner name, and
  // IDrawingContainer comes last as a method even though its name sorts before IPart7.
  EXPECT_THAT(owners_and_vias(owner_records_for_member(ix, "part")),
              ElementsAre("IModelContainer.Part", "IDocuments.Part", "IPart7.Part", "IDrawingContainer.Part"));
  EXPECT_THAT(owners_and_vias(owner_records_for_member(ix, "Part", true)),
              ElementsAre("IModelContainer.Part", "IPart7.Part", "IDrawingContainer.Part"));
  EXPECT_THAT(owner_records_for_member(ix, "Nope"), IsEmpty());
  EXPECT_THAT(owner_records_for_member(ix, ""), IsEmpty());
  EXPECT_FALSE(owner_records_for_member(ix, "update")[0].contains("via"));
}

TEST(NearestTest, SplitsAtTheLastDot) {
  TempDir dir;
  const auto ix = index_of(dir);
  EXPECT_THAT(nearest(ix, "IPart7.Updat"), testing::Contains("Update"));
  EXPECT_THAT(nearest(ix, "x.IPart7.Updat"), IsEmpty());  // owner "x.IPart7" has no members
  // Without a dot the text is compared with type names instead of the members of one owner.
  EXPECT_THAT(nearest(ix, "IPart8"), testing::Contains("IPart7"));
}

}  // namespace
}  // namespace serve::graph_search
