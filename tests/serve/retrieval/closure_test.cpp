/*
 * Checks how search hits are widened into an ordered list of API symbols that the index really
 * holds. The fixture writes a small knowledge base, reads it into an index, and each closure test
 * passes that index with hits, a task text and graph hints to the function under test. Owners,
 * return types, members and neighbours come from the hints, while the index decides which names
 * may appear. Most expectations compare the whole list, so order matters as much as content.
 */
#include "serve/retrieval/closure.h"

#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using ::testing::ElementsAre;
using test::doc;
using testing_support::EnvGuard;
using testing_support::TempDir;

std::string member_node(const std::string& owner, const std::string& name) {
  return R"({"kind": "member", "owner": ")" + owner + R"(", "name": ")" + name + R"("})";
}

class ClosureTest : public ::testing::Test {
 protected:
  // The index is assigned in the body because the knowledge base must first be written into dir.
  // IBody7 gets ten members, two more than a type hit may contribute, so the cut can be observed.
  ClosureTest() {
    std::vector<std::string> nodes{R"({"kind": "type", "name": "IPart7"})", R"({"kind": "type", "name": "IBody7"})",
                                   member_node("IPart7", "Name"), member_node("IPart7", "Body"),
                                   R"({"kind": "enum_value", "enum": "ksEnum", "name": "ksA", "value": 1})"};
    for (int i = 0; i < 10; ++i) nodes.push_back(member_node("IBody7", "M" + std::to_string(i)));
    ix = serve::verify::Index::read(test::write_kb(dir, nodes).nodes);
  }

  // Declared first so that the settings are in place before the index is read and are released
  // last.
  EnvGuard env{test::default_retrieval_settings()};
  TempDir dir;
  serve::verify::Index ix;
};

TEST_F(ClosureTest, IndexMembership) {
  // ksEnum has no node of its own; it is known only through the enum field of its value node.
  for (const char* yes : {"IPart7", "IPart7.Name", "ksEnum", "ksEnum.ksA"}) EXPECT_TRUE(index_has_symbol(ix, yes)) << yes;
  // Lookup is case sensitive, for the owner and for the member name alike.
  for (const char* no : {"ipart7", "IPart7.name", "params", "IPart7.Missing", "ksEnum.ksB", "doc:1", ""}) {
    EXPECT_FALSE(index_has_symbol(ix, no)) << no;
  }
}

TEST_F(ClosureTest, EmptyInputsGiveNothing) {
  const GraphHints hints;
  EXPECT_TRUE(api_closure_symbols(ix, {}, "task", hints).empty());
  // A last argument of 0 is a limit of no symbols, so even a valid hit yields an empty list.
  EXPECT_TRUE(api_closure_symbols(ix, {Hit{"IPart7", "type", 1.0, ""}}, "task", hints, 0).empty());
}

TEST_F(ClosureTest, MemberHitBringsItsOwner) {
  GraphHints hints(make_doc_list({doc("IPart7.Name", "member", "member_kind property_get")}));
  hints.add_member("IPart7.Name", "IPart7");
  EXPECT_THAT(api_closure_symbols(ix, {Hit{"IPart7.Name", "member", 0.5, ""}}, "zzz", hints),
              ElementsAre("IPart7.Name", "IPart7"));
}

TEST_F(ClosureTest, OnlyIndexSymbolsAreRecorded) {
  // A put accessor's text once made "params" its return type; an unknown
  // return type and a documentation topic are no API symbols either.
  GraphHints hints(make_doc_list({}));
  hints.add_member("IPart7.Name", "IPart7");
  hints.set_member_return("IPart7.Name", "params");
  hints.add_member("IPart7.Body", "IPart7");
  hints.set_member_return("IPart7.Body", "IBody7");
  // The topic and the unknown member carry the highest scores, 0.9, so their absence comes from
  // the index check and not from ranking.
  const std::vector<Hit> hits{{"IPart7.Name", "member", 0.5, ""},
                              {"IPart7.Body", "member", 0.4, ""},
                              {"doc:1", "doc_topic", 0.9, ""},
                              {"IGhost.Member", "member", 0.9, ""}};
  EXPECT_THAT(api_closure_symbols(ix, hits, "zzz", hints), ElementsAre("IPart7.Name", "IPart7", "IPart7.Body", "IBody7"));
}

TEST_F(ClosureTest, RankBonusAndTies) {
  const GraphHints hints;
  // By text order alone IBody7 would lead, so this result shows that an earlier place in the hit
  // list raises the final score.
  EXPECT_THAT(api_closure_symbols(ix, {Hit{"IPart7", "type", 0.5, ""}, Hit{"IBody7", "type", 0.5, ""}}, "zzz", hints),
              ElementsAre("IPart7", "IBody7"));
  // Equal final scores come out in ascending text order.
  EXPECT_THAT(api_closure_symbols(ix, {Hit{"IPart7", "type", 0.25, ""}, Hit{"IBody7", "type", 1.0 / 3.0, ""}},
                                  "zzz", hints),
              ElementsAre("IBody7", "IPart7"));
}

TEST_F(ClosureTest, TypeHitContributesEightMembersByPriority) {
  std::vector<Doc> docs;
  for (int i = 0; i < 10; ++i) {
    const std::string symbol = "IBody7.M" + std::to_string(i);
    // M9 and M8 are getters, which a query task prefers; the rest tie.
    docs.push_back(doc(symbol, "member", i >= 8 ? "member_kind property_get" : "member_kind method"));
  }
  GraphHints hints(make_doc_list(docs));
  for (const auto& d : docs) hints.add_member(d.symbol, "IBody7");
  const auto out = api_closure_symbols(ix, {Hit{"IBody7", "type", 0.5, ""}}, "zzz", hints);
  // Nine is the type itself plus eight of its ten members.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], "IBody7");
  EXPECT_THAT(out, ::testing::Contains("IBody7.M9"));
  EXPECT_THAT(out, ::testing::Contains("IBody7.M8"));
  EXPECT_THAT(out, ::testing::Not(::testing::Contains("IBody7.M0")));  // lowest symbol among the ties
  EXPECT_THAT(out, ::testing::Not(::testing::Contains("IBody7.M1")));
}

TEST_F(ClosureTest, NeighboursNeedRelevanceAboveTheThreshold) {
  GraphHints hints(make_doc_list({doc("IPart7.Name", "member", "member_kind property_get"),
                                  doc("IPart7.Body", "member", "member_kind method")}));
  // Both links weigh 0.5, so only the member kind can separate the two neighbours.
  _hint_edge(hints, "ksEnum.ksA", "IPart7.Name", 0.5);
  _hint_edge(hints, "ksEnum.ksA", "IPart7.Body", 0.5);
  // Under a query task, the getter's task boost (0.072) clears 0.015; the
  // method's structural boost alone (0.0015) does not.
  EXPECT_THAT(api_closure_symbols(ix, {Hit{"ksEnum.ksA", "enum_value", 0.5, ""}}, "zzz", hints),
              ElementsAre("ksEnum.ksA", "IPart7.Name"));
}

}  // namespace
}  // namespace serve::semantic_search
