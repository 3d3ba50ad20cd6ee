/*
 * Builds a small type library in memory and checks which of its names extract_surface turns into
 * records, and in what order. Hand-made records then show how repeated keys are dropped and how
 * kinds are counted and printed.
 */
#include "scripts/extract_build_surface/build_surface.h"

#include <gtest/gtest.h>

using namespace scripts::extract_build_surface;
namespace tl = brevane::typelib;

TEST(SurfaceExtraction, TrivialNamesEmptyNamesAndCaseDistinctKeys) {
  tl::TypeLibrary lib;
  lib.name = "Lib";
  tl::TypeInfo unknown;
  unknown.name = "IUnknown";
  unknown.kind = tl::TypeKind::interface;
  unknown.functions = {{.names = {"QueryInterface"}}};
  tl::TypeInfo widget;
  widget.name = "IWidget";
  widget.kind = tl::TypeKind::dispatch;
  // An empty first name does not hide Size behind it. The nameless function and IDispatch give no
  // record, while Size and size stay two keys.
  widget.functions = {{.names = {"", "Size"}}, {.names = {}}, {.names = {"IDispatch"}}, {.names = {"size"}}};
  tl::TypeInfo unnamed;
  unnamed.kind = tl::TypeKind::enumeration;
  tl::TypeInfo colours;
  colours.name = "Colours";
  colours.kind = tl::TypeKind::enumeration;
  colours.variables = {{.name = "red"}, {.name = ""}};
  lib.types = {unknown, widget, unnamed, colours};

  std::vector<std::string> keys;
  for (const auto& record : extract_surface(lib)) keys.push_back(record.key + "/" + record.kind);
  EXPECT_EQ(keys, (std::vector<std::string>{"IWidget/type", "IWidget.Size/member", "IWidget.size/member",
                                            "Colours/type", "Colours.red/enum_value"}));

  // Key A occurs twice: two keys remain, yet the counts cover all three records.
  const std::vector<SurfaceRecord> records = {{"A", "type", "L1"}, {"A.x", "member", "L1"}, {"A", "type", "L2"}};
  EXPECT_EQ(first_of_each_key(records).size(), 2u);
  EXPECT_EQ(console_counts(kind_counts(records)), "{'type': 2, 'member': 1}");
  EXPECT_EQ(console_counts(kind_counts({})), "{}");
}
