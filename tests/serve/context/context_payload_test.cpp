/*
 * Checks search_context_payload, the structured form of the context, and structured_targets, which
 * picks the interfaces it gives paths to. The fixture supplies a retriever without hits, so
 * primary types and targets follow from the task's words alone. Tests read the targets in order
 * through targets_of(), and use the scripted oracle's switch and call log to see where the
 * verdicts come from.
 */
#include "serve/context/context_payload.h"

#include "context_fixture.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using test::FixedRetriever;
using test::sample_graph;
using test::sample_index;
using test::ScriptedOracle;
using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

Names targets_of(const Json& payload) {
  Names out;
  for (const auto& record : payload["paths_structured"]) out.push_back(record["to"]);
  return out;
}

class ContextPayloadTest : public ::testing::Test {
 protected:
  Json payload(std::string_view task) {
    ContextSources sources;
    sources.retriever = std::make_shared<FixedRetriever>(std::vector<serve::semantic_search::Hit>{});
    sources.oracle = &oracle;
    return search_context_payload(sample_index(), sample_graph(), task, "IApplication", 14, sources);
  }

  testing_support::EnvGuard env{{{"ZURAZA_SEMANTIC", std::nullopt}}};
  ScriptedOracle oracle;
};

TEST(StructuredTargets, FollowThePrimaryTypesAndTheDrawingSignal) {
  // With no primary type and no drawing signal, the four core targets are returned in their fixed
  // order.
  EXPECT_EQ(structured_targets({}, false), (Names{"IZurazaDocument3D", "IPart7", "IDocuments", "IZurazaDocument"}));
  // A primary type that is also a core target moves to the front and is not repeated.
  EXPECT_EQ(structured_targets({"IPart7"}, false), (Names{"IPart7", "IZurazaDocument3D", "IDocuments", "IZurazaDocument"}));
  // Primary types come first, then the remaining drawing interfaces, then the two general document
  // targets. The 3D pair IZurazaDocument3D and IPart7 drops out.
  EXPECT_EQ(structured_targets({"IZurazaDocument2D", "IViews", "IDrawingContainer"}, true),
            (Names{"IZurazaDocument2D", "IViews", "IDrawingContainer", "ILayoutSheet", "IStamp", "IText", "IView",
                   "IDocuments", "IZurazaDocument"}));
  // A 3D type the task names stays a target of a drawing task.
  EXPECT_EQ(structured_targets({"IPart7"}, true)[0], "IPart7");
}

TEST_F(ContextPayloadTest, HasItsSixKeysInOrder) {
  // Words that match nothing give a null primary type, an empty recipe list and the core targets,
  // not an error.
  const auto p = payload("zzzz qqqq");
  Names keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Names{"context", "feedback", "paths_structured", "recipes", "primary_type", "related_enums"}));
  EXPECT_EQ(p["feedback"], p["context"]);
  EXPECT_TRUE(p["primary_type"].is_null());
  EXPECT_EQ(p["recipes"], Json::array());
  EXPECT_EQ(targets_of(p), (Names{"IZurazaDocument3D", "IPart7", "IDocuments", "IZurazaDocument"}));
}

TEST_F(ContextPayloadTest, ADrawingTaskNavigatesToTheDrawingInterfacesOnly) {
  // With the oracle off, paths are still listed and carry the verdict "unknown".
  oracle.on = false;
  const auto p = payload("Заполни основную надпись чертежа");
  EXPECT_EQ(p["primary_type"], "IZurazaDocument2D");
  // IDrawingContainer is five steps away: still a structured path.
  EXPECT_EQ(targets_of(p), (Names{"IZurazaDocument2D", "IViews", "IDrawingContainer", "ILayoutSheet", "IStamp", "IText",
                                  "IView", "IDocuments", "IZurazaDocument"}));
  for (const auto& record : p["paths_structured"]) EXPECT_EQ(record["compiler"], "unknown");
  ASSERT_FALSE(p["recipes"].empty());
  EXPECT_EQ(p["recipes"][0]["id"], "drawing_title_block");
  EXPECT_EQ(p["recipes"][0]["validation_source"], "data/recipes/recipes.jsonl");
  EXPECT_LE(p["related_enums"].size(), 12u);
}

TEST_F(ContextPayloadTest, AnEnumerationNamedInTheTaskIsNoPrimaryType) {
  // The enumeration is named first, so picking the first known name would give the wrong primary
  // type.
  const auto p = payload("ksDocumentTypeEnum of the IPart7 owner");
  EXPECT_EQ(p["primary_type"], "IPart7");
  EXPECT_EQ(targets_of(p)[0], "IPart7");
}

TEST_F(ContextPayloadTest, VerdictsComeFromOneCompilerCall) {
  const auto p = payload("IDocuments");
  EXPECT_EQ(oracle.calls.size(), 1u);
  // All paths go to the oracle in a single batch; checking them one at a time would fail the count
  // above.
  EXPECT_EQ(oracle.calls[0].size(), p["paths_structured"].size());
}

}  // namespace
}  // namespace serve::graph_search
