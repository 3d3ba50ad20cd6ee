/*
 * Fixes the numeric boosts and penalties that reorder hits after fusion, along with the helpers
 * behind them. Each test isolates one contribution by choosing tasks and symbols that share no
 * other words, then the combined cases add the parts up. A change to a constant in the scoring
 * therefore breaks a specific sum here. The later tests cover tie-breaking, scores of expanded
 * hits, ASCII lower-casing, the per-task term cache and the collection name pattern.
 */
#include "serve/retrieval/rerank.h"

#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace serve::semantic_search {
namespace {

using test::doc;
using testing_support::EnvGuard;

// Imitates the label layout of indexed member texts, since the task boost reads the member kind
// from the text. The return type is left blank so that no return-type bonus slips in.
Hit member_hit(const std::string& symbol, const std::string& member_kind) {
  return Hit{symbol, "member", 0.0, "kind member symbol " + symbol + " member_kind " + member_kind + " returns params"};
}

class RerankTest : public ::testing::Test {
 protected:
  EnvGuard env{test::default_retrieval_settings()};
  // Only doc:1 is known as a topic, which lets a test contrast it with the unknown doc:2.
  GraphHints hints{make_doc_list({doc("doc:1", "doc_topic", "kind doc topic")})};
};

// An owner of the task's class earns 0.012 and one of another class loses 0.03. If either side has
// no class the result is 0, so tasks such as "count faces" favour no owner.
TEST_F(RerankTest, OwnerPenaltyByClasses) {
  EXPECT_DOUBLE_EQ(_owner_penalty("Сохрани документ", "IZurazaDocument"), 0.012);
  EXPECT_DOUBLE_EQ(_owner_penalty("Сохрани документ", "IZurazaDocument3D"), -0.03);
  EXPECT_EQ(_owner_penalty("Сохрани документ", "IModelContainer"), 0.0);
  EXPECT_EQ(_owner_penalty("Сохрани документ", ""), 0.0);
  for (const char* owner : {"IZurazaDocument", "IZurazaDocument3D", "IApplication"}) {
    EXPECT_EQ(_owner_penalty("count faces", owner), 0.0) << owner;
  }
}

TEST_F(RerankTest, StructuralBoostWithoutOverlapIsTheKindBonus) {
  EXPECT_DOUBLE_EQ(_structural_boost("zzz", "IPart7.Name", "member", hints), 0.0015);
  EXPECT_DOUBLE_EQ(_structural_boost("zzz", "IPart7", "type", hints), 0.0008);
  EXPECT_EQ(_structural_boost("zzz", "ksEnum.ksValue", "enum_value", hints), 0.0);
  EXPECT_DOUBLE_EQ(_structural_boost("zzz", "doc:1", "doc_topic", hints), -0.002);
  EXPECT_EQ(_structural_boost("zzz", "doc:2", "doc_topic", hints), 0.0);
}

TEST_F(RerankTest, OverlapCaps) {
  const std::string task = "alpha beta gamma delta epsilon";
  const std::string symbol = "AlphaBetaGammaDeltaEpsilon";
  // All five words overlap, but their share stops at 0.009; the type bonus of 0.0008 is added
  // after the cap.
  EXPECT_NEAR(_structural_boost(task, symbol, "type", hints), 0.009 + 0.0008, 1e-12);
  // Symbol terms capped at five (0.07) plus the member-term bonus capped at three.
  EXPECT_NEAR(_task_boost(task, Hit{symbol, "type", 0.0, "kind type"}), 0.07 + 0.034 + 0.03, 1e-12);
  EXPECT_NEAR(_structural_boost("IPart7 Name part7", "IPart7.Name", "member", hints), 0.0195, 1e-12);
}

TEST_F(RerankTest, TaskBoostByIntent) {
  EXPECT_NEAR(_task_boost("получи", member_hit("X.Name", "property_get")), 0.072, 1e-12);
  // The same getter that earns 0.072 for a read task earns nothing for a modify task.
  EXPECT_EQ(_task_boost("измени", member_hit("X.Name", "property_get")), 0.0);
  EXPECT_NEAR(_task_boost("создай", member_hit("ISketchs.Add", "method")), 0.075, 1e-12);
  EXPECT_NEAR(_task_boost("создай", Hit{"ISketchs", "type", 0.0, "kind type interface"}), 0.026, 1e-12);
  EXPECT_NEAR(_task_boost("создай", Hit{"IViews", "type", 0.0, "kind type interface"}), 0.026, 1e-12);
  // For a create task a type is rewarded only when its name looks like a collection, so a document
  // or application type stays at 0.
  EXPECT_EQ(_task_boost("создай", Hit{"IZurazaDocument3D", "type", 0.0, "kind type"}), 0.0);
  EXPECT_EQ(_task_boost("создай", Hit{"IApplication", "type", 0.0, "kind type"}), 0.0);
  // The text is written out because member_hit leaves the return type blank, and this bonus
  // depends on the getter returning a collection.
  EXPECT_NEAR(_task_boost("создай", Hit{"X.Sketchs", "member", 0.0, "member_kind property_get returns ISketchs"}), 0.032,
              1e-12);
  EXPECT_NEAR(_task_boost("измени", member_hit("X.SetColor", "property_put")), 0.098, 1e-12);
  EXPECT_NEAR(_task_boost("измени", member_hit("X.RebuildModel", "method")), 0.046, 1e-12);
  EXPECT_NEAR(_task_boost("получи", member_hit("X.GetGabarit", "method")), 0.018, 1e-12);
}

TEST_F(RerankTest, TaskBoostAddsOwnerPenaltyAndTermBonuses) {
  // "сохрани документ" is a modify task of class document; its alias tokens
  // (doc, document, izurazadocument, zuraza) meet three terms of the owner.
  const Hit save = member_hit("IZurazaDocument.Save", "method");
  const double owner_terms = 0.018 + 0.006 * 3;  // izurazadocument, zuraza, document
  const double symbol_terms = 0.014 * 3;
  // The parts are 0.042 for symbol terms, 0.036 for owner terms, 0.046 for a method under a modify
  // task and 0.012 for the matching class, 0.136 in all.
  EXPECT_NEAR(_task_boost("сохрани документ", save), symbol_terms + owner_terms + 0.046 + 0.012, 1e-12);
}

TEST_F(RerankTest, MemberPriorityBreaksTiesByDescendingSymbol) {
  // Material is placed first on purpose: with equal priorities a stable sort would leave it there,
  // so only the symbol in the pair can bring Name forward.
  std::vector<Doc> members{doc("IPart7.Material", "member", "member_kind property_get"),
                           doc("IPart7.Name", "member", "member_kind property_get")};
  std::stable_sort(members.begin(), members.end(), [](const Doc& a, const Doc& b) {
    return _member_priority("zzz", a) > _member_priority("zzz", b);
  });
  EXPECT_EQ(members[0].symbol, "IPart7.Name");
  EXPECT_EQ(_member_priority("zzz", members[0]).second, "IPart7.Name");
}

TEST_F(RerankTest, ExpandedHit) {
  const Hit hit = _expanded_hit(0.5, doc("IPart7", "type", "text"), 0.92, 0.02);
  // The seed score is multiplied by the factor and the bonus added afterwards: 0.5 * 0.92 + 0.02 =
  // 0.48.
  EXPECT_NEAR(hit.score, 0.48, 1e-12);
  EXPECT_EQ(hit.symbol, "IPart7");
  EXPECT_EQ(hit.kind, "type");
  EXPECT_EQ(hit.text, "text");
}

TEST(LowerForAsciiNeedles, AgreesWithFullLowerCasingOnAsciiNeedles) {
  // Cyrillic letters keep their case, which is harmless as long as the strings searched for are
  // plain ASCII.
  EXPECT_EQ(lower_for_ascii_needles("Member_Kind METHOD Деталь"), "member_kind method Деталь");
  // The two characters whose lower case is (or begins with) an ASCII letter.
  EXPECT_NE(lower_for_ascii_needles("returns \u0130Foo").find("returns i"), std::string::npos);
  EXPECT_NE(lower_for_ascii_needles("member_\u212Aind method").find("member_kind method"), std::string::npos);
}

TEST_F(RerankTest, ContextRemembersSymbolTerms) {
  const QueryContext task("IPart7 name");
  const SymbolTerms& terms = task.terms("IPart7.Name");
  // Equal addresses show that the second call returns the remembered terms and does not compute
  // them again.
  EXPECT_EQ(&terms, &task.terms("IPart7.Name"));
  EXPECT_THAT(terms.member, ::testing::ElementsAre("name"));
  EXPECT_THAT(terms.owner, ::testing::ElementsAre("ipart7", "part7", "i"));
  EXPECT_TRUE(task.terms("IPart7").owner.empty());
}

// The plural s must be followed by the end or by a suffix such as 7 or 3D, so IViewsX fails. The
// whole symbol has to match, which rules out ISketchs.Add.
TEST(CollectionType, WholeSymbolPattern) {
  for (const char* yes : {"ISketchs", "IViews", "IParts7", "IBodies3D", "ILayers2D"}) EXPECT_TRUE(is_collection_type(yes)) << yes;
  for (const char* no : {"IZurazaDocument3D", "IApplication", "Is", "iViews", "IViewsX", "ISketchs.Add"}) {
    EXPECT_FALSE(is_collection_type(no)) << no;
  }
}

}  // namespace
}  // namespace serve::semantic_search
