// The graph search over the bundled sample knowledge base in data/, through
// the process-wide loaders (the test's application folder holds data/).
#include "serve/graph/cast_bridges.h"
#include "serve/graph/coclass_record.h"
#include "serve/graph/enum_value_records.h"
#include "serve/graph/load_all.h"
#include "serve/graph/members.h"
#include "serve/graph/path_text.h"
#include "serve/graph/related_enums.h"
#include "serve/graph/task_signals.h"
#include "serve/graph/validated_symbols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Not;

// The static holds on to the loaded pair until the process ends, so the references that the tests
// take from it stay valid.
const IndexAndGraph& sample() {
  static const auto kb = load_all();
  return *kb;
}

// Any typekind other than "enum" counts as an interface. The names come from the node's name
// field, not from the index key, because the graph is searched by that name.
std::vector<std::string> interfaces_of(const serve::verify::Index& ix) {
  std::vector<std::string> names;
  for (const auto& [key, node] : ix.types()) {
    if (kb::text_field(node, "typekind") != "enum") names.push_back(kb::text_field(node, "name"));
  }
  return names;
}

TEST(SampleKbTest, LoadAllIsOneCachedCompletePair) {
  const auto first = load_all();
  // The results compare as pointers, so the second call has to return the very same object; an
  // equal but reloaded pair would fail.
  EXPECT_EQ(load_all(), first);
  EXPECT_TRUE(first->graph.complete());
  EXPECT_NE(first->index.type_node("IApplication"), nullptr);
}

TEST(SampleKbTest, MissingEdgeFileGivesTheCastStepsOnly) {
  const auto tg = TransitionGraph::load(std::filesystem::path(BREVANE_SOURCE_DIR) / "no-such-edges.jsonl");
  // An absent edge file means no data and not a failed read, so the graph still reports itself
  // complete.
  EXPECT_TRUE(tg.complete());
  std::size_t casts = 0;
  for (const auto& [source, steps] : tg.adj()) {
    for (const auto& step : steps) {
      EXPECT_TRUE(step.is_cast()) << source << " -> " << step.to;
      ++casts;
    }
  }
  // The pairs are directed and each one yields one step, so a bridge listed in both directions
  // counts twice on both sides.
  EXPECT_EQ(casts, _cast_pairs().size());
}

TEST(SampleKbTest, EveryInterfaceIsReachableFromIApplication) {
  const auto& [ix, tg] = sample();
  const auto names = interfaces_of(ix);
  // Stops the loop below from passing without checking anything when the index comes back empty or
  // nearly so.
  ASSERT_GE(names.size(), 40u);
  for (const auto& name : names) {
    // no depth bound: the sample places some interfaces beyond the default 5 steps
    const auto steps = tg.path("IApplication", name, static_cast<int>(names.size()));
    ASSERT_TRUE(steps.has_value()) << name << " is unreachable";
    // Follows the path from type to type: each step has to leave from where the previous one
    // arrived. For IApplication itself the path is empty and the name already matches.
    std::string at = "IApplication";
    for (const auto& step : *steps) {
      EXPECT_EQ(step.from, at) << name;
      // The cast flag and the member text must agree in both directions: a cast to X is spelled
      // cast(_, 'X'), and a member call must not be.
      EXPECT_EQ(step.is_cast(), step.member == "cast(_, '" + step.to + "')") << name;
      if (step.is_cast()) {
        EXPECT_TRUE(cast_qi_verified(*step.from, step.to)) << name;
      }
      at = step.to;
    }
    EXPECT_EQ(at, name);
  }
}

TEST(SampleKbTest, PathTexts) {
  const auto& tg = sample().graph;
  // An empty path has its own wording, steps are joined with " => ", and a cast shows both its
  // ends. The IDrawingContainer route has five steps, two of them casts, so it just fits the
  // default depth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IApplication", "(already the right type)"},
      {"IDocuments", "IApplication.Documents -> IDocuments"},
      {"IPart7",
       "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D) => "
       "IZurazaDocument3D.TopPart -> IPart7"},
      {"IStamp",
       "IApplication.ActiveDocument -> IZurazaDocument => IZurazaDocument.LayoutSheets -> ILayoutSheets => "
       "ILayoutSheets.Item -> ILayoutSheet => ILayoutSheet.Stamp -> IStamp"},
      {"IDrawingContainer",
       "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument2D) => "
       "IZurazaDocument2D.Views -> IViews => IViews.ActiveView -> IView => cast(IView -> IDrawingContainer)"},
  };
  for (const auto& [target, text] : cases) {
    const auto steps = tg.path("IApplication", target);
    ASSERT_TRUE(steps) << target;
    EXPECT_EQ(_format_path(*steps), text);
  }
  // _format_step gives the same pieces that _format_path joins, here one text for each of the
  // three steps.
  const auto steps = *tg.path("IApplication", "IPart7");
  std::vector<std::string> shown;
  for (const auto& step : steps) shown.push_back(_format_step(step));
  EXPECT_THAT(shown, ElementsAre("IApplication.ActiveDocument -> IZurazaDocument",
                                 "cast(IZurazaDocument -> IZurazaDocument3D)", "IZurazaDocument3D.TopPart -> IPart7"));
}

TEST(SampleKbTest, SideFilesThroughTheProcessCaches) {
  // hubs take part in no bridge, but in the co-implementation map
  EXPECT_FALSE(cast_qi_verified("IPart7", "IModelObject"));
  EXPECT_TRUE(cast_qi_verified("IAssembly", "IPart7"));
  EXPECT_THAT(load_coimpl()->at("IPart7"), Contains("IModelObject"));
  EXPECT_EQ(load_coimpl(), load_coimpl());
  const auto& ix = sample().index;
  // The "(via ...)" suffix marks members taken from a co-implemented interface. They are listed by
  // default and disappear when the last argument is false.
  EXPECT_THAT(members_of(ix, "IPart7", 400), Contains(EndsWith("  (via IModelObject)")));
  EXPECT_THAT(members_of(ix, "IPart7", 400, false), Not(Contains(EndsWith("  (via IModelObject)"))));

  const auto symbols = load_validated_symbols();
  EXPECT_TRUE(symbols->contains("IZurazaDocument3D.TopPart"));
  EXPECT_TRUE(symbols->contains("IPart7.Name"));
  EXPECT_FALSE(symbols->contains("IApplication.ActiveDocument3D"));  // a failed run

  // The lower-case interface name still finds the coclass record that lists IPart7, and the record
  // keeps its own spelling.
  const auto part = coclass_record("ipart7");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->dump(), R"({"coclass":"Part7","library":"ZurazaAPI7",)"
                          R"("interfaces":["IPart7","IModelObject","IZurazaAPIObject","IPropertyKeeper"]})");
}

TEST(SampleKbTest, RecordsAndSignals) {
  const auto& ix = sample().index;
  const auto values = enum_value_records(ix, "ksdocumenttypeenum", "2d");
  ASSERT_FALSE(values.empty());
  // This name does not contain "2d", so the filter text cannot be a plain match on the value's
  // name.
  EXPECT_EQ(values.front()["name"], "ksDocumentDrawing");
  EXPECT_THAT(_related_enums(ix, {"IDocuments"}), Contains("ksDocumentTypeEnum"));
  EXPECT_THAT(owner_records_for_member(ix, "update"), Not(testing::IsEmpty()));
  // IPart7 is not written in the text, yet it is returned, after the type that is named there.
  EXPECT_THAT(_explicit_type_tokens(ix, "Get the TopPart of IZurazaDocument3D"),
              ElementsAre("IZurazaDocument3D", "IPart7"));
}

}  // namespace
}  // namespace serve::graph_search
