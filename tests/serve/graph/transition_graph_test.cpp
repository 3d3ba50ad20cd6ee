/*
 * Checks the graph of steps between API types: how it is loaded, which cast bridges it gets and
 * how paths are searched. Edge rows become member-call steps in file order, and the
 * co-implementation groups plus three fixed bridges add cast steps after them. The steps in adj()
 * do not carry their source, because the map key already gives it; path() and incoming_to() return
 * steps with it filled in. A missing file counts as no data, an unreadable edge file marks the
 * graph incomplete, and a malformed row fails the load.
 */
#include "serve/graph/transition_graph.h"

#include "graph_fixture.h"
#include "serve/graph/path_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace serve::graph_search {
namespace {

using fixture::dumped;
using fixture::edge;
using fixture::graph_of;
using fixture::group;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The targets of the steps leaving `source`, casts marked "cast:".
std::vector<std::string> cast_targets(const TransitionGraph& tg, const std::string& source) {
  std::vector<std::string> out;
  // A type with no outgoing steps has no key in the map, so at() would throw here; such a type
  // gives an empty list instead.
  const auto it = tg.adj().find(source);
  if (it == tg.adj().end()) return out;
  for (const auto& step : it->second) out.push_back(step.is_cast() ? "cast:" + step.to : step.to);
  return out;
}

TEST(TransitionGraphTest, MemberRowBecomesStepAndIncomingRecord) {
  TempDir dir;
  // The single row is seen from both ends: under its source without a "from" field, and among the
  // target's incoming records with "from" appended.
  const auto tg = graph_of(dir, edge("IApplication", "IZurazaDocument3D", "ActiveDocument3D"));
  EXPECT_THAT(dumped(tg.adj().at("IApplication")),
              ElementsAre(R"({"member":"ActiveDocument3D","kind":"property_get","to":"IZurazaDocument3D","req":0,)"
                          R"("risk":"safe_read"})"));
  EXPECT_THAT(dumped(tg.incoming_to("IZurazaDocument3D")),
              ElementsAre(R"({"member":"ActiveDocument3D","kind":"property_get","to":"IZurazaDocument3D","req":0,)"
                          R"("risk":"safe_read","from":"IApplication"})",
                          // the fixed bridge from IZurazaDocument arrives after the member call
                          R"j({"member":"cast(_, 'IZurazaDocument3D')","kind":"cast","to":"IZurazaDocument3D",)j"
                          R"("req":0,"risk":"safe_read","qi_verified":true,"from":"IZurazaDocument"})"));
  // Asking for a type that nothing leads to gives an empty list, not an exception.
  EXPECT_THAT(tg.incoming_to("IApplication"), IsEmpty());
  EXPECT_TRUE(tg.complete());
}

TEST(TransitionGraphTest, ReadsRowsLeniently) {
  TempDir dir;
  // Blank lines, broken JSON, other kinds and rows with an empty end are skipped; "type:" becomes
  // empty once its prefix is removed. The row with the escaped underscore counts as a transition
  // only if the kind is compared after JSON decoding.
  const std::string edges =
      "\n   \n"
      R"({"kind":"api_transition","from":"type:A","to":"type:B","member":"NoCount"})" "\n"
      R"({"kind":"api_transition","from":"type:A","to":"type:B","member":"NullCount","member_kind":"method","required_param_count":null})" "\n"
      R"({"kind":"api_transition","from":"type:A","to":"type:B","member":"Two","member_kind":"method","required_param_count":2})" "\n"
      "{not json\n"
      R"({"kind":"has_member","from":"type:A","to":"member:A.X"})" "\n"
      R"({"kind":"api_transition","from":"type:A","to":"type:"})" "\n"
      R"({"kind":"api_transition","from":"","to":"type:B"})" "\n"
      R"({"kind":"api_transition","from":"type:type:A","to":"C","member":"Doubled"})" "\n" 
      R"({"kind":"api\u005ftransition","from":"type:A","to":"type:B","member":"Escaped"})" "\n" +
      edge("A", "B", "Twice") + edge("A", "B", "Twice");
  const auto tg = graph_of(dir, edges);
  // An absent kind or risk stays null, while an absent or null parameter count becomes 0.
  // Identical rows are not merged, so Twice appears two times.
  EXPECT_THAT(dumped(tg.adj().at("A")),
              ElementsAre(R"({"member":"NoCount","kind":null,"to":"B","req":0,"risk":null})",
                          R"({"member":"NullCount","kind":"method","to":"B","req":0,"risk":null})",
                          R"({"member":"Two","kind":"method","to":"B","req":2,"risk":null})",
                          R"({"member":"Escaped","kind":null,"to":"B","req":0,"risk":null})",
                          R"({"member":"Twice","kind":"property_get","to":"B","req":0,"risk":"safe_read"})",
                          R"({"member":"Twice","kind":"property_get","to":"B","req":0,"risk":"safe_read"})"));
  // one "type:" prefix is removed, only at the start; a name without it stays
  EXPECT_THAT(dumped(tg.adj().at("type:A")), ElementsAre(R"({"member":"Doubled","kind":null,"to":"C","req":0,"risk":null})"));
  EXPECT_FALSE(tg.incoming().contains("member:A.X"));
}

TEST(TransitionGraphTest, MalformedRowsFailTheLoad) {
  // Three ways to be malformed: a row that is valid JSON but not an object, an end that is not a
  // string, and a byte that is not UTF-8.
  for (const std::string& bad : {std::string("[1, 2]\n"), std::string(R"({"kind":"api_transition","from":7,"to":"type:B"})" "\n"),
                                std::string("{\"kind\":\"api_transition\",\"from\":\"type:A\",\"to\":\"type:\xff\"}\n")}) {
    TempDir dir;
    // The good row in front does not rescue the load; no partial graph is returned.
    EXPECT_THROW(graph_of(dir, edge("A", "B", "Good") + bad), kb::KnowledgeBaseFormatError) << bad;
  }
}

TEST(TransitionGraphTest, WithoutSideFilesOnlyTheFixedBridgesInTheirOrder) {
  TempDir dir;
  const auto tg = TransitionGraph::read(dir.path() / "missing.jsonl", read_cast_groups(dir.path() / "none.jsonl"), 10);
  std::vector<PathStep> casts;
  for (const auto& source : {"IZurazaDocument", "IView"}) {
    // The steps in adj() lack their source, so the matching incoming record is taken instead. With
    // no edge rows the last incoming record is the bridge itself.
    for (const auto& step : tg.adj().at(source)) casts.push_back(tg.incoming_to(step.to).back());
  }
  EXPECT_THAT(dumped(casts),
              ElementsAre(R"j({"member":"cast(_, 'IZurazaDocument3D')","kind":"cast","to":"IZurazaDocument3D","req":0,)j"
                          R"("risk":"safe_read","qi_verified":true,"from":"IZurazaDocument"})",
                          R"j({"member":"cast(_, 'IDrawingContainer')","kind":"cast","to":"IDrawingContainer","req":0,)j"
                          R"("risk":"safe_read","qi_verified":true,"from":"IView"})",
                          R"j({"member":"cast(_, 'IFragmentDocument')","kind":"cast","to":"IFragmentDocument","req":0,)j"
                          R"("risk":"safe_read","qi_verified":true,"from":"IView"})"));
  // The fixed bridges run one way, so their targets do not become sources: three bridges leave
  // from two types.
  EXPECT_EQ(tg.adj().size(), 2u);
  EXPECT_TRUE(tg.complete());
}

TEST(TransitionGraphTest, UnreadableEdgeFileGivesCastStepsAndAnIncompleteGraph) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "edges-as-folder");
  const auto tg = TransitionGraph::read(dir.path() / "edges-as-folder", CastGroups{}, 10);
  EXPECT_EQ(tg.adj().size(), 2u);
  // The path exists but cannot be read as a file, so the loss of the member calls is reported
  // here, unlike for a missing file.
  EXPECT_FALSE(tg.complete());
}

TEST(TransitionGraphTest, CastsFollowMemberCallsTargetInMoreGroupsFirst) {
  TempDir dir;
  // S shares a group with T5 (in 5 groups), T2 (in 2) and two targets in 1 group each.
  std::string groups = group("C1", {"S", "T2", "T5"}) + group("C2", {"T2", "X"}) + group("C3", {"S", "Tb", "Ta"});
  // Together with C1 this puts T5 into five groups.
  for (int i = 0; i < 4; ++i) groups += group("F" + std::to_string(i), {"T5", "Y" + std::to_string(i)});
  const auto tg = graph_of(dir, edge("S", "T2", "Direct"), groups);
  // The member call comes first, then the casts by falling group count: T5 with 5, T2 with 2. Ta
  // and Tb tie at 1 and are ordered by name, although the group lists Tb first. T2 appears twice
  // because a cast is kept beside a member call to the same type.
  EXPECT_THAT(cast_targets(tg, "S"), ElementsAre("T2", "cast:T5", "cast:T2", "cast:Ta", "cast:Tb"));
  for (const auto& step : tg.adj().at("S")) {
    if (step.is_cast()) {
      EXPECT_EQ(step.qi_verified, true);
    }
  }
}

TEST(TransitionGraphTest, HubsBeyondTheThresholdGetNoBridges) {
  TempDir dir;
  std::string groups;
  for (int i = 0; i < 10; ++i) groups += group("Ten" + std::to_string(i), {"ITen", "ISib" + std::to_string(i)});
  // IHub is in 11 groups, one above the threshold of 10, while ITen is in exactly 10 and still
  // keeps its bridges.
  for (int i = 0; i < 11; ++i) groups += group("Hub" + std::to_string(i), {"IHub", "IOther" + std::to_string(i)});
  const auto tg = graph_of(dir, "", groups);
  EXPECT_EQ(cast_targets(tg, "ITen").size(), 10u);
  EXPECT_THAT(cast_targets(tg, "ISib3"), ElementsAre("cast:ITen"));
  EXPECT_FALSE(tg.adj().contains("IHub"));
  // A hub loses its bridges in both directions, so a type whose sole partner is the hub has no
  // steps at all.
  EXPECT_FALSE(tg.adj().contains("IOther0"));

  // With a threshold of zero or below, any interface found in a group is already a hub. The fixed
  // bridges are exempt, which leaves their two sources.
  for (const std::int64_t threshold : {0, -3}) {
    const auto fixed_only = graph_of(dir, "", groups, threshold);
    EXPECT_EQ(fixed_only.adj().size(), 2u) << threshold;
  }
}

TEST(TransitionGraphTest, HubThresholdSettingIsLenient) {
  // Surrounding spaces and a minus sign are accepted. An unset, empty, non-numeric or fractional
  // value falls back to 10 and raises no error.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 10}, {"3", 3}, {" 7 ", 7}, {"-1", -1}, {"0", 0}, {"", 10}, {"ten", 10}, {"1.5", 10}};
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["ZURAZA_CAST_HUB_THRESHOLD"] = *value;
    EXPECT_EQ(cast_hub_threshold_from(brevane::runtime::env_from_map(env)), expected) << value.value_or("(unset)");
  }
}

TEST(TransitionGraphTest, CastCheckIsSymmetricAndAcceptsEqualNames) {
  // Empty groups leave just the three fixed one-way bridges in the set.
  const auto pairs = cast_pairs(CastGroups{}, 10);
  const CastPairSet set(pairs.begin(), pairs.end());
  // The set holds this pair in the opposite direction, so the check has to try both orders.
  EXPECT_TRUE(cast_qi_verified(set, "IZurazaDocument3D", "IZurazaDocument"));
  EXPECT_TRUE(cast_qi_verified(set, "IView", "IFragmentDocument"));
  // Equal names pass without being in the set, since no cast is needed.
  EXPECT_TRUE(cast_qi_verified(set, "INobodyKnows", "INobodyKnows"));
  EXPECT_FALSE(cast_qi_verified(set, "", "IZurazaDocument"));
  EXPECT_FALSE(cast_qi_verified(set, "IPart7", "IZurazaDocument"));
  // the process-wide check answers the trivial cases before reading any file
  EXPECT_FALSE(cast_qi_verified("IView", ""));
  EXPECT_TRUE(cast_qi_verified("ISame", "ISame"));
}

TEST(TransitionGraphTest, CastPairsAreSortedAndIncludeBothDirections) {
  TempDir dir;
  const auto groups = read_cast_groups(dir.write("g.jsonl", group("Part", {"IPart7", "IModelObject", "IPart7"})));
  // A group gives a pair in each direction, a fixed bridge gives one. The list is sorted as a
  // whole by source and then target, so the two kinds are not kept apart, and the repeated IPart7
  // adds no pair with itself.
  EXPECT_THAT(cast_pairs(groups, 10),
              ElementsAre(CastPair{"IModelObject", "IPart7"}, CastPair{"IPart7", "IModelObject"},
                          CastPair{"IView", "IDrawingContainer"}, CastPair{"IView", "IFragmentDocument"},
                          CastPair{"IZurazaDocument", "IZurazaDocument3D"}));
}

// A chain A0 -> A1 -> ... -> A6 with a few side branches.
std::string chain_edges() {
  // Six edges join seven types, one more step than the default search depth allows.
  std::string edges;
  for (int i = 0; i < 6; ++i) edges += edge("A" + std::to_string(i), "A" + std::to_string(i + 1), "Next");
  return edges;
}

TEST(TransitionGraphTest, PathResults) {
  TempDir dir;
  // Loop1 and Loop2 point at each other, so a search for a type outside the loop has to stop by
  // itself.
  const auto tg = graph_of(dir, chain_edges() + edge("Loop1", "Loop2", "Go") + edge("Loop2", "Loop1", "Back"));
  struct Case {
    std::string start, target;
    int depth;
    std::optional<std::size_t> steps;  // nullopt: no path
  };
  // Equal start and target give an empty path even at depth 0 and for an unknown name. The depth
  // limit is inclusive: A5 is found with 5 steps, but A6 needs a depth of 6. Names are
  // case-sensitive, so a0 is unknown.
  const std::vector<Case> cases = {
      {"A0", "A0", 0, 0},         {"Unknown", "Unknown", 5, 0}, {"A0", "A1", 5, 1},
      {"A0", "A5", 5, 5},         {"A0", "A6", 5, std::nullopt}, {"A0", "A6", 6, 6},
      {"A0", "A2", 1, std::nullopt}, {"A0", "A1", 0, std::nullopt}, {"Loop1", "A1", 5, std::nullopt},
      {"Unknown", "A1", 5, std::nullopt}, {"a0", "A1", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = tg.path(c.start, c.target, c.depth);
    // Must be an ASSERT: the comparison below dereferences the expected count, which is valid only
    // when both sides agree that a path exists.
    ASSERT_EQ(found.has_value(), c.steps.has_value()) << c.start << "->" << c.target << " depth " << c.depth;
    if (found) {
      EXPECT_EQ(found->size(), *c.steps) << c.start << "->" << c.target;
    }
  }
  const auto steps = *tg.path("A0", "A3");
  EXPECT_EQ(_format_path(steps), "A0.Next -> A1 => A1.Next -> A2 => A2.Next -> A3");
  EXPECT_EQ(steps.front().from, "A0");
  // Filling in the source is the one difference between a step of a path and the stored step, so
  // after that the two must be equal.
  PathStep expected = tg.adj().at("A0").front();
  expected.from = "A0";
  EXPECT_EQ(steps.front(), expected);
}

TEST(TransitionGraphTest, FirstFoundPathWinsAmongEquallyShortOnes) {
  TempDir dir;
  // Two 2-step routes S -> T; the one through the earlier adj entry of S wins.
  const auto tg = graph_of(dir, edge("S", "M1", "First") + edge("S", "M2", "Second") + edge("M2", "T", "ViaSecond") +
                                    edge("M1", "T", "ViaFirst") + edge("IZurazaDocument", "IZurazaDocument3D", "Get"));
  // The rows into T are written with M2 first, so the choice depends on the order of the steps
  // leaving S, not on the order of the rows that reach T.
  EXPECT_EQ(_format_path(*tg.path("S", "T")), "S.First -> M1 => M1.ViaFirst -> T");
  // a member call wins over the fixed cast bridge joining the same interfaces
  const auto direct = *tg.path("IZurazaDocument", "IZurazaDocument3D");
  EXPECT_EQ(direct.front().kind, "property_get");
}

TEST(TransitionGraphTest, PathThroughACast) {
  TempDir dir;
  // No row leads from IZurazaDocument to IZurazaDocument3D, so the search has to cross the fixed
  // bridge to join the two member calls.
  const auto tg = graph_of(dir, edge("IApplication", "IZurazaDocument", "ActiveDocument") +
                                    edge("IZurazaDocument3D", "IPart7", "TopPart"));
  const auto steps = *tg.path("IApplication", "IPart7");
  EXPECT_EQ(_format_path(steps),
            "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D) => "
            "IZurazaDocument3D.TopPart -> IPart7");
  EXPECT_EQ(to_json(steps[1]).dump(),
            R"j({"member":"cast(_, 'IZurazaDocument3D')","kind":"cast","to":"IZurazaDocument3D","req":0,)j"
            R"("risk":"safe_read","qi_verified":true,"from":"IZurazaDocument"})");
}

TEST(TransitionGraphTest, ReturnedStepsAreCopies) {
  TempDir dir;
  const auto tg = graph_of(dir, edge("A", "B", "Get"));
  auto steps = *tg.path("A", "B");
  steps[0].member = "Changed";
  EXPECT_EQ(tg.path("A", "B")->at(0).member, "Get");
  // The search filled in the source on its own copy; the stored step still has none.
  EXPECT_FALSE(tg.adj().at("A")[0].from.has_value());
}

// incoming_to builds its records on first use: every caller, on any thread,
// gets the same records at the same address.
TEST(TransitionGraphTest, IncomingRecordsAreBuiltOnceAndStayPut) {
  TempDir dir;
  const auto tg = graph_of(dir, edge("A", "B", "Get") + edge("C", "B", "Other") + edge("A", "C", "Next"));
  // Sized before the threads start, so each thread writes to its own slot and no slot moves.
  std::vector<const std::vector<PathStep>*> seen(8, nullptr);
  {
    // The inner block matters: the jthread destructors join at its end, so every slot is written
    // before it is read below.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&] { slot = &tg.incoming_to("B"); });
  }
  // Compares addresses, so a rebuilt list with equal records would fail.
  for (const auto* records : seen) EXPECT_EQ(records, &tg.incoming_to("B"));
  EXPECT_THAT(dumped(tg.incoming_to("B")),
              ElementsAre(R"({"member":"Get","kind":"property_get","to":"B","req":0,"risk":"safe_read","from":"A"})",
                          R"({"member":"Other","kind":"property_get","to":"B","req":0,"risk":"safe_read","from":"C"})"));
  EXPECT_TRUE(tg.incoming().contains("C"));
  EXPECT_FALSE(tg.incoming().contains("A"));
  // B is reached but has no outgoing step, so it has no key in adj(); A is the reverse case and
  // has no key in incoming().
  EXPECT_THROW(tg.adj().at("B"), std::out_of_range);
}

}  // namespace
}  // namespace serve::graph_search
