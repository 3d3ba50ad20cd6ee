/*
 * Checks three lookups that return knowledge-base data: the coclass group for a name, the values
 * of an enum, and the enums used by the members of some interfaces. The first reads its own small
 * file of groups, the other two use an index built from node rows. Names are matched without
 * regard to case, and the order of the results is part of what is checked.
 */
#include "serve/graph/coclass_record.h"
#include "serve/graph/enum_value_records.h"
#include "serve/graph/related_enums.h"

#include "graph_fixture.h"
#include "index_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using fixture::group;
using fixture::index_of;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> names(const std::vector<nlohmann::ordered_json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["name"].get<std::string>());
  return out;
}

TEST(CoclassRecordTest, FindsByCoclassOrInterfaceIgnoringCase) {
  TempDir dir;
  const auto records = read_cast_group_records(
      dir.write("cast_groups.jsonl", group("Part7", {"IPart7", "IModelObject"}) + group("Body", {"IBody7", "IModelObject"}) +
                                         R"({"library":"kAPI5","interfaces":["ISingle","ISingle"]})" "\n"));
  EXPECT_EQ(coclass_record(records, "part7")->dump(),
            R"({"coclass":"Part7","library":"kAPI7","interfaces":["IPart7","IModelObject"]})");
  EXPECT_EQ((*coclass_record(records, "IBODY7"))["coclass"], "Body");
  EXPECT_EQ((*coclass_record(records, "imodelobject"))["coclass"], "Part7");  // first in file order
  // The third group has no coclass, which reads as an empty string, and its repeated interface is
  // listed once.
  EXPECT_EQ(coclass_record(records, "isingle")->dump(), R"({"coclass":"","library":"kAPI5","interfaces":["ISingle"]})");
  // The empty query finds nothing even though one group has an empty coclass. The others show that
  // a name must match as a whole and that a trailing blank is not trimmed.
  for (const auto* miss : {"", "Part", "IPart7 ", "IModel"}) EXPECT_FALSE(coclass_record(records, miss)) << miss;
}

TEST(EnumValueRecordsTest, SortedByValueThenNameWithOptionalFilter) {
  TempDir dir;
  const auto ix = index_of(dir);
  const auto all = enum_value_records(ix, "KSOBJ3DTYPEENUM");
  // Equal values are ordered by name: point3D comes before unknown, whose "x" sorts as 0, and
  // planeXOY before twin, both 1.
  EXPECT_THAT(names(all), ElementsAre("o3d_point3D", "o3d_unknown", "o3d_planeXOY", "o3d_twin", "o3d_axis"));
  EXPECT_EQ(all[2].dump(), R"({"name":"o3d_planeXOY","value":1,"description":"Plane XOY","source_typelib":"kAPI7"})");
  EXPECT_EQ(all[1].dump(), R"({"name":"o3d_unknown","value":"x","description":null,"source_typelib":null})");
  // The filter is a substring test without regard to case on name and description; "LINE" is found
  // only in "Axis line".
  EXPECT_THAT(names(enum_value_records(ix, "ksObj3dTypeEnum", "LINE")), ElementsAre("o3d_axis"));  // description
  EXPECT_THAT(names(enum_value_records(ix, "ksObj3dTypeEnum", "3d_p")), ElementsAre("o3d_point3D", "o3d_planeXOY"));
  EXPECT_THAT(enum_value_records(ix, "ksObj3dTypeEnum", "zzz"), IsEmpty());
  EXPECT_THAT(enum_value_records(ix, "NoSuchEnum"), IsEmpty());
}

TEST(RelatedEnumsTest, ScanOrderDedupeAndLimit) {
  TempDir dir;
  const auto ix = index_of(dir);
  // ISketch: Plane (return), SetStyle (parameters s, o, then the return); "Enum" is no enum typekind
  EXPECT_THAT(_related_enums(ix, {"isketch", "IPart7", "IGhost", "ISketch"}),
              ElementsAre("ksObj3dTypeEnum", "ksStyleEnum", "ksResultEnum"));
  // The limit counts distinct enums, and the scan order decides which are kept.
  EXPECT_THAT(_related_enums(ix, {"ISketch"}, 2), ElementsAre("ksObj3dTypeEnum", "ksStyleEnum"));
  EXPECT_THAT(_related_enums(ix, {"IModelContainer", ""}), IsEmpty());

  std::string nodes = R"({"kind":"type","name":"IMany"})" "\n";
  // Two-digit numbers make the order by name equal the numeric order. Of the 15 enums the default
  // limit keeps 12, E10 to E21.
  for (int i = 0; i < 15; ++i) {
    nodes += R"({"kind":"member","owner":"IMany","name":"M)" + std::to_string(10 + i) +
             R"(","member_kind":"method","return_type":{"api_type":"E)" + std::to_string(10 + i) +
             R"(","typekind":"enum"}})" "\n";
  }
  TempDir many;
  const auto found = _related_enums(index_of(many, nodes), {"IMany"});
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(found.front(), "E10");
  EXPECT_EQ(found.back(), "E21");
}

}  // namespace
}  // namespace serve::graph_search
