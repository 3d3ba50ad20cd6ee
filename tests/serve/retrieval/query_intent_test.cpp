/*
 * Pins how a task text is read before searching: its intent, the owner classes it mentions, and
 * the weighted query variants built from them. The variant tests depend on the other two results,
 * because the intent and the classes decide which rows are added. Expected texts and weights are
 * compared exactly, so a change in wording, order or weight shows up here.
 */
#include "serve/retrieval/query_intent.h"

#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using ::testing::ElementsAre;
using testing_support::EnvGuard;

class QueryIntentTest : public ::testing::Test {
 protected:
  EnvGuard env{test::default_retrieval_settings()};
};

// Identifiers are split at capitals, so SaveAs contains the word save, but words are not stemmed:
// "creates" does not count as create and falls to the default "query". When create and modify
// words both occur, create wins.
TEST_F(QueryIntentTest, IntentByWholeTokensInPriorityOrder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Создай эскиз", "create"},      {"Создай и сохрани документ", "create"}, {"сохрани документ", "modify"},
      {"сколько деталей", "read"},     {"IZurazaDocument3D faces", "query"},     {"SaveAs", "modify"},
      {"creates a part", "query"},     {"AddSketch", "create"},                  {"", "query"},
  };
  for (const auto& [task, intent] : cases) EXPECT_EQ(task_intent(task), intent) << task;
}

// Rule order matters where a name fits several classes: IZurazaDocument3D is "part" although it
// contains Document, while IInventedPartDocument is "document" although it contains Part. An empty
// class means that no rule applied.
TEST_F(QueryIntentTest, OwnerClassOfTypeNamesFirstRuleWins) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"IZurazaDocument3D", "part"},     {"IDocument3D", "part"},        {"IPart7", "part"},
      {"ISketch", "part"},               {"IBody7", "part"},             {"IAssembly", "part"},
      {"IZurazaDocument2D", "drawing"},  {"IDrawingContainer", "drawing"}, {"ILayers", "drawing"},
      {"IViews", "drawing"},             {"IStamp", "drawing"},          {"IZurazaDocument", "document"},
      {"IFragmentDocument", "document"}, {"IPropertyKeeper", "property"}, {"IApplication", "application"},
      {"IModelContainer", ""},           {"IModelObject", ""},           {"ILayoutSheet", ""},
      {"", ""},                          {"IInventedPartDocument", "document"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    for (const auto& [owner, klass] : cases) EXPECT_EQ(_owner_class_of(owner), klass) << owner;
  }
}

TEST_F(QueryIntentTest, OwnerClassesOfTasks) {
  EXPECT_EQ(_query_owner_classes("Сохрани документ"), (OwnerClasses{"document"}));
  EXPECT_EQ(_query_owner_classes("2D view"), (OwnerClasses{"drawing"}));
  EXPECT_EQ(_query_owner_classes("деталь и чертеж"), (OwnerClasses{"drawing", "part"}));
  EXPECT_TRUE(_query_owner_classes("count faces").empty());
}

TEST_F(QueryIntentTest, VariantsInProductionOrderWithinTheLimit) {
  EXPECT_THAT(_query_variants("mass"),
              ElementsAre(QueryVariant{"mass", 1.0}, QueryVariant{"mass API owner part", 0.82},
                          QueryVariant{"mass property_get get read name pathname application active document", 0.76}));
  // A limit of 5 reveals the fourth row, which the default limit of 3 cuts off. The Latin "mass"
  // does not get this row even with room for it.
  EXPECT_THAT(
      _query_variants("масса", 5),
      ElementsAre(QueryVariant{"масса", 1.0}, QueryVariant{"масса API owner part", 0.82},
                  QueryVariant{"масса property_get get read name pathname application active document", 0.76},
                  QueryVariant{"масса IApplication IZurazaDocument IPart7 API member", 0.7}));
  EXPECT_EQ(_query_variants("масса").size(), 3u);
  // No owner class is found in this task, so the 0.82 row is missing and the intent row moves up.
  EXPECT_THAT(_query_variants("count faces"),
              ElementsAre(QueryVariant{"count faces", 1.0},
                          QueryVariant{"count faces property_get get read name pathname application active document", 0.76}));
  EXPECT_EQ(_query_variants("  mass  ").front(), (QueryVariant{"mass", 1.0}));
  // The task names the part before the drawing, yet the row lists drawing first, so class order
  // does not follow the task. The row sits at index 2 because another one precedes it.
  EXPECT_EQ(_query_variants("деталь и чертеж", 3)[2], (QueryVariant{"деталь и чертеж API owner drawing part", 0.82}));
}

TEST_F(QueryIntentTest, CyrillicTaskWithAliasesKeepsTheFirstThreeRows) {
  const auto variants = _query_variants("Сохрани документ");
  ASSERT_EQ(variants.size(), 3u);
  // The alias row at 0.92 comes right after the task itself, pushing the owner row to third place
  // and the intent row beyond the limit.
  EXPECT_EQ(variants[1].weight, 0.92);
  EXPECT_EQ(variants[1].text, "Сохрани документ aliases doc document izurazadocument zuraza");
  EXPECT_EQ(variants[2], (QueryVariant{"Сохрани документ API owner document", 0.82}));
}

TEST_F(QueryIntentTest, LimitsAndTheEmptyTask) {
  EXPECT_THAT(_query_variants("mass", 1), ElementsAre(QueryVariant{"mass", 1.0}));
  // Negative limits act as 1, so the task itself is returned.
  EXPECT_THAT(_query_variants("mass", -2), ElementsAre(QueryVariant{"mass", 1.0}));
  // An empty task leaves its own row out, and the remaining rows carry no leading space.
  EXPECT_THAT(_query_variants(""),
              ElementsAre(QueryVariant{"property_get get read name pathname application active document", 0.76},
                          QueryVariant{"IApplication IZurazaDocument IPart7 API member", 0.7}));
  EXPECT_THAT(_query_variants("", -1), ElementsAre(QueryVariant{"", 1.0}));
  {
    const EnvGuard two(test::Vars{{"ZURAZA_MULTI_QUERY_MAX", "2"}});
    // An explicit 0 means the environment's limit, here 2, while a positive argument overrides it:
    // 5 gives all three rows that "mass" has.
    EXPECT_EQ(_query_variants("mass", 0).size(), 2u);
    EXPECT_EQ(_query_variants("mass", 5).size(), 3u);
  }
  {
    const EnvGuard bad(test::Vars{{"ZURAZA_MULTI_QUERY_MAX", "many"}});
    // An unreadable limit falls back to 3. This task has four possible rows, so the size shows
    // that a limit was really applied.
    EXPECT_EQ(_query_variants("масса").size(), 3u);
  }
}

}  // namespace
}  // namespace serve::semantic_search
