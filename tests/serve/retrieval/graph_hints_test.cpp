/*
 * Checks the weighted graph of API symbols and the ranking that spreads over it. Documents are
 * read first and link members to owners and return types; then a file of edges adds more links,
 * and where two weights meet the larger one stays. Reading the edges stops at the first bad line
 * but keeps what came before. _ppr_scores then walks the links from a set of seeds, so the
 * expected scores follow directly from the link weights. Insertion order is observable throughout,
 * because neighbours are listed in it.
 */
#include "serve/retrieval/graph_hints.h"

#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using test::doc;
using testing_support::TempDir;

// A path that does not exist, for tests whose links should come from documents alone; a missing
// edge file is no error.
const fs::path NO_EDGES = "/nonexistent/static_edges.jsonl";

// Makes the symbols known to the graph without linking them. The ranking passes score only to
// known symbols, so tests name here every node that should receive some.
GraphHints known(std::initializer_list<const char*> symbols) {
  std::vector<Doc> docs;
  for (const char* symbol : symbols) docs.push_back(doc(symbol, "type", symbol));
  return GraphHints(make_doc_list(std::move(docs)));
}

TEST(HintEdge, LargestWeightWinsAndKeepsItsPlace) {
  GraphHints hints;
  // A link to itself and a link with an empty end are ignored and create no node.
  _hint_edge(hints, "A", "A", 1.0);
  _hint_edge(hints, "", "B", 1.0);
  _hint_edge(hints, "A", "", 1.0);
  EXPECT_EQ(hints.node_count(), 0u);
  _hint_edge(hints, "A", "B", 0.5);
  _hint_edge(hints, "A", "C", 0.3);
  // B rises from 0.5 to 0.9 and stays in front of C, while the later 0.1 for C does not replace
  // 0.3.
  _hint_edge(hints, "A", "B", 0.9);
  _hint_edge(hints, "A", "C", 0.1);
  EXPECT_THAT(hints.neighbor_weights("A"), ElementsAre(Pair("B", 0.9), Pair("C", 0.3)));
  // A zero weight still lists the neighbour, but asking for its weight gives nothing.
  _hint_edge(hints, "A", "D", 0.0);
  EXPECT_THAT(hints.neighbors("A"), ElementsAre("B", "C", "D"));
  EXPECT_FALSE(hints.weight("A", "D"));
  EXPECT_TRUE(hints.neighbors("Z").empty());
}

TEST(BuildGraphHints, MemberLinksToOwnerAndReturnType) {
  const auto docs = make_doc_list({
      doc("IPart7.Self", "member", "kind member symbol IPart7.Self returns IPart7 params"),
      doc("IPart7.Body", "member", "kind member symbol IPart7.Body returns IBody7 params"),
      doc("IPart7.Count", "member", "kind member symbol IPart7.Count returns VARIANT params"),
      doc("IPart7.Close", "member", "kind member symbol IPart7.Close returns void params"),
      doc("IPart7.Upper", "member", "kind member Returns IUpper"),
      doc("Loose", "member", "returns ILoose"),
  });
  const GraphHints hints = _build_graph_hints(docs, NO_EDGES);
  // This member returns its own owner, so the return weights 0.78 and 0.62 would fall on the same
  // pair. The owner weights 1.0 and 0.9 are larger and stay.
  EXPECT_EQ(hints.weight("IPart7.Self", "IPart7"), 1.0);
  EXPECT_EQ(hints.weight("IPart7", "IPart7.Self"), 0.9);
  ASSERT_TRUE(hints.member_returns("IPart7.Self"));
  EXPECT_EQ(*hints.member_returns("IPart7.Self"), "IPart7");
  EXPECT_EQ(hints.weight("IPart7.Body", "IBody7"), 0.78);
  EXPECT_EQ(hints.weight("IBody7", "IPart7.Body"), 0.62);
  // VARIANT and void are not recorded as API types, and "Returns" with a capital is not the label.
  // The owner is still found in all three cases, since it comes from the symbol.
  for (const char* symbol : {"IPart7.Count", "IPart7.Close", "IPart7.Upper"}) {
    EXPECT_FALSE(hints.member_returns(symbol)) << symbol;
    EXPECT_EQ(*hints.member_owner(symbol), "IPart7");
  }
  // A symbol without a dot has no owner, and then its return type is not linked either.
  EXPECT_FALSE(hints.member_owner("Loose"));
  EXPECT_TRUE(hints.neighbors("Loose").empty());
  EXPECT_THAT(hints.owner_members("IPart7"),
              ElementsAre("IPart7.Self", "IPart7.Body", "IPart7.Count", "IPart7.Close", "IPart7.Upper"));
}

TEST(BuildGraphHints, ReturnsParamsIsNoReturnType) {
  // A put accessor has no return type: its text reads "returns params Value".
  const auto docs = make_doc_list({
      doc("IApplication.ActiveDocument", "member",
          "kind member symbol IApplication.ActiveDocument member_kind property_get returns IZurazaDocument params "
          "risk safe_read"),
      doc("IApplication.ActiveDocument", "member",
          "kind member symbol IApplication.ActiveDocument member_kind property_put returns params Value risk "
          "mutating"),
      doc("IApplication.Quit", "member", "kind member symbol IApplication.Quit returns params risk mutating"),
  });
  const GraphHints hints = _build_graph_hints(docs, NO_EDGES);
  ASSERT_TRUE(hints.member_returns("IApplication.ActiveDocument"));
  EXPECT_EQ(*hints.member_returns("IApplication.ActiveDocument"), "IZurazaDocument");
  EXPECT_FALSE(hints.member_returns("IApplication.Quit"));
  EXPECT_FALSE(hints.node_id("params"));
  // The word after the label is the type unless it is params, which is the next label. Extra
  // spaces are skipped, and the label must be a whole word, so "xreturns" does not count.
  EXPECT_EQ(returned_type_in("returns params Value"), std::nullopt);
  EXPECT_EQ(returned_type_in("returns IParams params"), "IParams");
  EXPECT_EQ(returned_type_in("returns  ISketch params"), "ISketch");
  EXPECT_EQ(returned_type_in("xreturns ISketch"), std::nullopt);
}

TEST(BuildGraphHints, EdgeFileLinksWithKindWeights) {
  TempDir dir;
  // Edge ends carry a kind prefix and sometimes a suffix: "member:IPart7.Name:property_get:1"
  // becomes IPart7.Name. An empty string, 0 and an empty list all count as a missing end, so those
  // lines are skipped and the last line is still read.
  const auto edges = dir.write("edges.jsonl",
                               R"({"kind": "has_member", "from": "type:IPart7", "to": "member:IPart7.Name:property_get:1"})"
                               "\n"
                               R"({"kind": "api_transition", "from": "type:IApplication", "to": "type:IPart7"})"
                               "\n\n"
                               R"({"kind": "has_enum_value", "from": "type:ksEnum", "to": "enum_value:ksEnum.ksA"})"
                               "\n"
                               R"({"kind": "documented_in", "from": "member:IPart7.Name", "to": "doc:api:topic:x"})"
                               "\n"
                               R"({"kind": "implements", "from": "type:A", "to": "type:B"})"
                               "\n"
                               R"({"kind": "returns", "from": "", "to": "type:B"})"
                               "\n"
                               R"({"kind": "returns", "from": 0, "to": []})"
                               "\n"
                               R"({"kind": ["returns"], "from": "type:C", "to": "type:D"})"
                               "\n"
                               R"({"kind": "returns", "from": "member:E.F", "to": "type:G"})"
                               "\n");
  const GraphHints hints = _build_graph_hints(make_doc_list({}), edges);
  EXPECT_EQ(hints.weight("IPart7", "IPart7.Name"), 0.86);
  // The way back gets 0.72 of the forward weight, here 0.86 * 0.72 = 0.6192.
  EXPECT_DOUBLE_EQ(*hints.weight("IPart7.Name", "IPart7"), 0.86 * 0.72);
  EXPECT_EQ(hints.weight("IApplication", "IPart7"), 0.95);
  EXPECT_EQ(hints.weight("ksEnum", "ksEnum.ksA"), 0.58);
  EXPECT_EQ(hints.weight("IPart7.Name", "doc:api"), 0.18);  // four parts keep two
  EXPECT_FALSE(hints.node_id("A"));
  EXPECT_FALSE(hints.node_id("B"));
  EXPECT_FALSE(hints.node_id("C"));           // a kind that is no text is no known kind: the line is skipped
  EXPECT_EQ(hints.weight("E.F", "G"), 0.78);  // and reading goes on
}

TEST(BuildGraphHints, EdgeLinksNeverLowerMemberLinks) {
  TempDir dir;
  const auto edges = dir.write("edges.jsonl",
                               R"({"kind": "has_member", "from": "type:IPart7", "to": "member:IPart7.Name:property_get:1"})"
                               "\n");
  const GraphHints hints = _build_graph_hints(
      make_doc_list({doc("IPart7.Name", "member", "kind member returns BSTR params")}), edges);
  // The edge offers 0.86 forward and 0.6192 back, both below the 0.9 and 1.0 already set from the
  // document.
  EXPECT_EQ(hints.weight("IPart7", "IPart7.Name"), 0.9);
  EXPECT_EQ(hints.weight("IPart7.Name", "IPart7"), 1.0);
}

TEST(BuildGraphHints, EdgeReadingStopsAtTheFirstBadLine) {
  TempDir dir;
  const auto docs = make_doc_list({doc("IPart7.Name", "member", "returns BSTR")});
  const auto bad_json = dir.write("a.jsonl",
                                  R"({"kind": "returns", "from": "member:M1", "to": "type:T1"})"
                                  "\n"
                                  R"({"kind": "returns", "from": "member:M2", "to": "type:T2"})"
                                  "\nnot json\n"
                                  R"({"kind": "returns", "from": "member:M3", "to": "type:T3"})"
                                  "\n");
  const GraphHints a = _build_graph_hints(docs, bad_json);
  // Links read before the broken line stay, and so do those from the documents.
  EXPECT_TRUE(a.weight("M1", "T1"));
  EXPECT_TRUE(a.weight("M2", "T2"));
  EXPECT_FALSE(a.node_id("M3"));
  EXPECT_EQ(a.weight("IPart7.Name", "IPart7"), 1.0);

  // An end that is a non-zero number stops the reading, even on a line whose kind is unknown and
  // would otherwise be skipped.
  const auto not_text = dir.write("b.jsonl",
                                  R"({"kind": "returns", "from": "member:M1", "to": "type:T1"})"
                                  "\n"
                                  R"({"kind": "other", "from": 5, "to": "type:T2"})"
                                  "\n"
                                  R"({"kind": "returns", "from": "member:M3", "to": "type:T3"})"
                                  "\n");
  EXPECT_FALSE(_build_graph_hints(docs, not_text).node_id("M3"));

  const GraphHints missing = _build_graph_hints(docs, NO_EDGES);
  // The two nodes are the member and its owner; BSTR adds none.
  EXPECT_EQ(missing.node_count(), 2u);
}

// A file large enough to be read in parts: its links come in file order and
// the reading still stops at the first bad line, wherever the parts are cut.
TEST(BuildGraphHints, LargeEdgeFileReadInPartsKeepsFileOrderAndStops) {
  TempDir dir;
  constexpr int LINES = 60000;
  constexpr int BAD_LINE = 45000;
  std::string text;
  for (int i = 0; i < LINES; ++i) {
    // Sources repeat after 100 lines while each target is new, so the node count tells exactly how
    // many lines were taken in.
    text += i == BAD_LINE ? std::string("not json")
                          : R"({"kind": "returns", "from": "member:M)" + std::to_string(i % 100) + R"(", "to": "type:T)" +
                                std::to_string(i) + R"(", "source": "typelib, padded to make the file large enough"})";
    text += "\n";
  }
  const auto edges = dir.write("edges.jsonl", text);
  const GraphHints hints = _build_graph_hints(make_doc_list({}), edges);
  EXPECT_TRUE(hints.weight("M0", "T0"));
  EXPECT_TRUE(hints.weight("M99", "T44999"));
  EXPECT_FALSE(hints.node_id("T45001"));
  EXPECT_EQ(hints.node_count(), 100u + BAD_LINE);
  const auto neighbors = hints.neighbors("M7");
  ASSERT_EQ(neighbors.size(), 450u);
  EXPECT_EQ(neighbors.front(), "T7");
  EXPECT_EQ(neighbors.back(), "T44907");
}

// The record refers to the corpus's symbols and texts in place and copies
// every other name: nothing it answers may outlive what it was given.
TEST(BuildGraphHints, NamesOutliveTheirSources) {
  // Names of 40 characters are too long for the usual in-place string buffers, so they live on the
  // heap, where a reference kept too long is likely to show.
  const std::string owner(40, 'O');
  const std::string member = owner + "." + std::string(40, 'm');
  const std::string type(40, 'T');
  // The folder, the edge file and the local document handle are gone when the lambda returns; only
  // the hints remain.
  GraphHints hints = [&] {
    TempDir dir;
    const auto edges = dir.write("edges.jsonl", R"({"kind": "api_transition", "from": "type:)" + type +
                                                    R"(", "to": "type:)" + std::string(40, 'E') + "\"}\n");
    DocList docs = make_doc_list({doc(member, "member", "kind member returns " + type + " params")});
    return _build_graph_hints(std::move(docs), edges);
  }();
  {
    std::string src(40, 'S');
    std::string dst(40, 'D');
    // These names are temporaries or locals of the block, so the hints must have copied them to
    // answer correctly below.
    hints.add_link(src, dst, 0.5);
    hints.add_member(src + ".x", src);
    hints.set_member_return(src + ".x", dst);
  }
  const std::vector<std::string> noise(64, std::string(40, '#'));  // reuses freed memory
  ASSERT_TRUE(hints.member_owner(member));
  EXPECT_EQ(*hints.member_owner(member), owner);
  EXPECT_EQ(*hints.member_returns(member), type);
  EXPECT_THAT(hints.owner_members(owner), ElementsAre(member));
  // The member comes first because documents are read before edges.
  EXPECT_THAT(hints.neighbors(type), ElementsAre(member, std::string(40, 'E')));
  EXPECT_THAT(hints.neighbors(std::string(40, 'S')), ElementsAre(std::string(40, 'D')));
  EXPECT_EQ(*hints.member_owner(std::string(40, 'S') + ".x"), std::string(40, 'S'));
  EXPECT_EQ(*hints.member_returns(std::string(40, 'S') + ".x"), std::string(40, 'D'));
  // Half of the score stays with the seed. The other half goes to the owner and the return type,
  // which are not corpus symbols, so it is dropped.
  EXPECT_THAT(_ppr_scores({{member, 1.0}}, hints, 1, 0.5, 0), ElementsAre(Pair(member, 0.5)));
}

TEST(TopItems, BestFirstEarlierWinsTies) {
  const ScoreList scores{{"x", 1.0}, {"y", 2.0}, {"z", 1.0}, {"w", 1.0}};
  // x, z and w tie at 1.0, and x takes the second place because it comes first in the input.
  EXPECT_THAT(_top_items(scores, 2), ElementsAre(Pair("y", 2.0), Pair("x", 1.0)));
  // When nothing has to be cut the list comes back in its input order, not sorted. A limit of 0
  // means no limit.
  EXPECT_EQ(_top_items(scores, 4), scores);
  EXPECT_EQ(_top_items(scores, 9), scores);
  EXPECT_EQ(_top_items(scores, 0), scores);
}

TEST(PersonalisedPageRank, WorkedExamples) {
  GraphHints hints = known({"S", "T", "U"});
  _hint_edge(hints, "S", "T", 0.9);
  _hint_edge(hints, "S", "U", 0.3);
  // S keeps 1 - 0.5 = 0.5 as the seed. The other 0.5 is split by weight: T gets 0.9 / 1.2 = 0.75
  // of it, so 0.375, and U gets 0.125.
  EXPECT_THAT(_ppr_scores({{"S", 1.0}}, hints, 1, 0.5, 0),
              ElementsAre(Pair("S", 0.5), Pair("T", 0.375), Pair("U", 0.125)));
  // In the second round S holds only 0.5, so T gets 0.5 * 0.5 * 0.75 = 0.1875. T and U have no
  // outgoing links, and what they held is not handed back.
  EXPECT_THAT(_ppr_scores({{"S", 1.0}}, hints, 2, 0.5, 0),
              ElementsAre(Pair("S", 0.5), Pair("T", 0.1875), Pair("U", 0.0625)));
  EXPECT_TRUE(_ppr_scores({}, hints, 3, 0.5, 0).empty());
}

TEST(PersonalisedPageRank, LinksToUnknownNamesLoseTheirShare) {
  GraphHints hints = known({"S", "T"});
  _hint_edge(hints, "S", "T", 0.9);
  _hint_edge(hints, "S", "X", 0.3);
  // The link to X still counts in the sum 1.2, so T gets 0.375 and not the full 0.5. The 0.125
  // meant for X is lost.
  EXPECT_THAT(_ppr_scores({{"S", 1.0}}, hints, 1, 0.5, 0), ElementsAre(Pair("S", 0.5), Pair("T", 0.375)));
}

TEST(PersonalisedPageRank, SeedsWithoutLinksKeepTeleportShares) {
  const GraphHints hints = known({"S"});
  for (const int iterations : {0, 1, 5}) {
    // Seed weights are scaled to a sum of 1, so 3 and 1 become 0.75 and 0.25. Each seed then keeps
    // the share 1 - 0.72 = 0.28, giving 0.21 and 0.07 for any number of rounds, even none. T is a
    // seed here without being a known symbol.
    const auto scores = _ppr_scores({{"S", 3.0}, {"T", 1.0}}, hints, iterations, 0.72, 0);
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_DOUBLE_EQ(scores[0].second, 0.75 * (1.0 - 0.72));
    EXPECT_DOUBLE_EQ(scores[1].second, 0.25 * (1.0 - 0.72));
  }
  // A negative seed counts as zero in the sum but stays in the result.
  EXPECT_THAT(_ppr_scores({{"S", 2.0}, {"T", -1.0}}, hints, 1, 0.5, 0), ElementsAre(Pair("S", 0.5), Pair("T", 0.0)));
}

TEST(PersonalisedPageRank, NodeCapKeepsTheFirstReached) {
  GraphHints hints = known({"S", "T", "U"});
  _hint_edge(hints, "S", "T", 0.5);
  _hint_edge(hints, "S", "U", 0.5);
  // The cap of 2 includes the seed. T is reached first and U is left out, but T still gets only
  // its own 0.25.
  EXPECT_THAT(_ppr_scores({{"S", 1.0}}, hints, 1, 0.5, 2), ElementsAre(Pair("S", 0.5), Pair("T", 0.25)));
  // A cap of 0 means no cap.
  EXPECT_EQ(_ppr_scores({{"S", 1.0}}, hints, 1, 0.5, 0).size(), 3u);
}

}  // namespace
}  // namespace serve::semantic_search
