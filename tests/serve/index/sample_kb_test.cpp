// The bundled sample knowledge base loads and answers the basic questions.
#include "serve/index/app_const.h"
#include "serve/index/build_drift.h"
#include "serve/index/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace serve::verify {
namespace {

const std::filesystem::path SAMPLE_GRAPH = std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "graph";

TEST(SampleKnowledgeBaseTest, IndexLoadsWithItsBuildSurface) {
  const Index ix =
      Index::read(SAMPLE_GRAPH / "static_nodes.jsonl", build_drift::BuildSurface::load(SAMPLE_GRAPH / "build_surface.jsonl"));
  // Stops the test here, since the build status checked below depends on a surface having been
  // loaded.
  ASSERT_TRUE(ix.build_surface().available);
  EXPECT_TRUE(ix.build_surface().generated_at);

  const auto type = verify_one(ix, {.symbol = "iapplication"});
  EXPECT_TRUE(type.valid);
  EXPECT_EQ(type.matched_as, "type");
  EXPECT_EQ(type.build_status, "build_confirmed");

  const auto member = verify_one(ix, {.symbol = "IApplication.ActiveDocument"});
  EXPECT_TRUE(member.valid);
  // Both accessors of the property are reported under one symbol, the getter first.
  EXPECT_THAT(member.kind, ::testing::ElementsAre("property_get", "property_put"));

  const auto value = verify_one(ix, {.symbol = "ButtonTypeEnum.ksCheckButton"});
  EXPECT_EQ(value.matched_as, "enum_value");
  EXPECT_EQ(value.value, 1);

  // The owner is spelled correctly and only the member is wrong, so the suggestions include a
  // member name without its owner. nearest_valid is dereferenced below, so a miss like this one
  // has to set it.
  const auto wrong = verify_one(ix, {.symbol = "IApplication.ActivDocument"});
  EXPECT_FALSE(wrong.valid);
  EXPECT_THAT(*wrong.nearest_valid, ::testing::Contains("ActiveDocument"));

  const auto report = build_drift::drift_report(ix, ix.build_surface());
  const auto& counts = report["counts"];
  EXPECT_GT(counts["confirmed"].get<int>(), 0);
  // A symbol is counted either as confirmed or as kb_only, so the two must add up to the total.
  // Exact numbers are left open, which lets the sample data grow without breaking the test.
  EXPECT_EQ(counts["kb_symbols"].get<int>(), counts["confirmed"].get<int>() + counts["kb_only"].get<int>());
}

TEST(SampleKnowledgeBaseTest, ApplicationConstantsLoad) {
  const auto constants =
      app_const::AppConstants::read(std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "app_kb" / "app_constants.jsonl");
  // Must hold before the validators are checked; which record comes back is not examined.
  ASSERT_TRUE(constants.app_const_record("zurazastampcellenum"));
  EXPECT_FALSE(constants.validators().empty());
}

}  // namespace
}  // namespace serve::verify
