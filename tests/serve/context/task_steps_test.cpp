/*
 * Checks the helpers that extend a path by one step: reading a member's return type, finding the
 * member that creates something from an owner, and finding the best step that leads into a type.
 * The nodes and edges are made up so that several candidates compete and one rule decides between
 * them. Ties are settled by name and then by file order, which keeps the chosen step the same from
 * run to run.
 */
#include "serve/context/task_steps.h"

#include "serve/graph/path_text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using Json = serve::kb::Json;

// Each owner sets up one contest: ICollection name against parameter count, IWrong members that
// must not qualify, ITie and IOverloads the tie rules, and IOwner three nodes under one name.
const char* NODES = R"({"kind":"type","name":"ICollection"}
{"kind":"member","owner":"ICollection","name":"CreateItem","member_kind":"method","return_type":{"api_type":"IItem"},"risk":"mutating"}
{"kind":"member","owner":"ICollection","name":"Add","member_kind":"method","parameters":[{"name":"a"},{"name":"b","flags":["optional"]}],"return_type":{"api_type":"IItem"},"risk":"mutating"}
{"kind":"member","owner":"ICollection","name":"Count","member_kind":"property_get","return_type":{"api_type":"long"}}
{"kind":"member","owner":"IWrong","name":"Add","member_kind":"property_get","return_type":{"api_type":"IItem"}}
{"kind":"member","owner":"IWrong","name":"AddItem","member_kind":"method","return_type":{"api_type":"IItem"}}
{"kind":"member","owner":"IWrong","name":"CreateNothing","member_kind":"method"}
{"kind":"member","owner":"ITie","name":"CreateB","member_kind":"method","parameters":[{"name":"x"}],"return_type":{"api_type":"IB"}}
{"kind":"member","owner":"ITie","name":"CreateA","member_kind":"method","parameters":[{"name":"x"}],"return_type":{"api_type":"IA"}}
{"kind":"member","owner":"ITie","name":"Create","member_kind":"method","parameters":[{"name":"x"},{"name":"y"}],"return_type":{"api_type":"IFirst"}}
{"kind":"member","owner":"IOverloads","name":"Create","member_kind":"method","return_type":{"api_type":"IFirst"}}
{"kind":"member","owner":"IOverloads","name":"Create","member_kind":"method","return_type":{"api_type":"ISecond"}}
{"kind":"member","owner":"IOwner","name":"Thing","member_kind":"property_get","return_type":{"api_type":"IThing"}}
{"kind":"member","owner":"IOwner","name":"Thing","member_kind":"method","return_type":{"name":"IOther"}}
{"kind":"member","owner":"IOwner","name":"Thing","member_kind":"property_put","parameters":[{"name":"v"}]}
)";

class TaskStepsTest : public ::testing::Test {
 protected:
  // `dir` must stay above `ix`, because members are initialized in order of declaration and the
  // index is read from a file written through `dir`.
  testing_support::TempDir dir;
  Index ix = Index::read(dir.write("graph/static_nodes.jsonl", NODES));
};

// Adds the parameter count and risk, which the formatted step does not show, so one comparison
// covers them as well. A missing risk prints as "None".
std::string step_text(const PathStep& step) {
  return _format_step(step) + " req=" + std::to_string(step.req) + " risk=" + step.risk.value_or("None");
}

// An empty api_type counts as missing and falls through to the name. A null node or two blanks
// give an empty string, not an error.
TEST(ApiType, PrefersApiTypeThenName) {
  EXPECT_EQ(_api_type(nullptr), "");
  const Json empty = Json::object();
  const Json blank = {{"api_type", ""}, {"name", ""}};
  const Json named = {{"api_type", ""}, {"name", "IView"}};
  const Json both = {{"api_type", "IPart7"}, {"name", "Part"}};
  EXPECT_EQ(_api_type(&empty), "");
  EXPECT_EQ(_api_type(&blank), "");
  EXPECT_EQ(_api_type(&named), "IView");
  EXPECT_EQ(_api_type(&both), "IPart7");
}

TEST_F(TaskStepsTest, MemberReturnTypesKeepFileOrderOrPutMethodsFirst) {
  auto types = [&](const char* symbol, bool prefer_create) {
    std::vector<std::string> out;
    // Each entry pairs a type name with a pointer to its node, and the node's kind is added to
    // show which of the equally named members it came from.
    for (const auto& [type, node] : _member_return_types(ix, symbol, prefer_create)) {
      out.push_back(type + "/" + kb::text_field(*node, "member_kind"));
    }
    return out;
  };
  // The lookup ignores case, and the property_put node drops out because it returns nothing.
  // IOther is found through the name field, as that node has no api_type.
  EXPECT_EQ(types("IOwner.thing", false), (std::vector<std::string>{"IThing/property_get", "IOther/method"}));
  // Preferring creation only moves the method forward; the getter is still listed.
  EXPECT_EQ(types("IOwner.Thing", true), (std::vector<std::string>{"IOther/method", "IThing/property_get"}));
  // A symbol without a member part, a member without a return type and an unknown owner each give
  // an empty list.
  EXPECT_TRUE(types("IOwner", false).empty());
  EXPECT_TRUE(types("IWrong.CreateNothing", false).empty());
  EXPECT_TRUE(types("INothing.Here", false).empty());
}

// CreateItem needs no parameters and Add has two, so choosing Add shows that the name is weighed
// before the parameter count. The owner is found although it is passed in lower case.
TEST_F(TaskStepsTest, CreateStepPrefersAddOverCreateEvenWithMoreParameters) {
  const auto step = _append_create_step(ix, "icollection");
  ASSERT_TRUE(step);
  // `from` as passed in; req counts optional parameters too.
  EXPECT_EQ(step_text(*step), "icollection.Add(...) -> IItem req=2 risk=mutating");
}

// IWrong.Add is a property, AddItem is neither Add nor a Create name, and CreateNothing returns
// nothing, so no step is left. An unknown owner also gives an empty result.
TEST_F(TaskStepsTest, CreateStepIgnoresPropertiesOtherNamesAndMethodsWithoutReturn) {
  EXPECT_FALSE(_append_create_step(ix, "IWrong"));
  EXPECT_FALSE(_append_create_step(ix, "INothing"));
}

// In ITie the plain Create loses because it takes two parameters, which shows that an exact
// "Create" has no advantage over longer Create names. In IOverloads name and count are equal, so
// the first node, returning IFirst, is taken.
TEST_F(TaskStepsTest, CreateStepTiesGoToTheNameFirstInCodePointOrderThenTheEarlierNode) {
  // CreateA and CreateB both take one parameter; CreateB comes first in the file.
  EXPECT_EQ(step_text(*_append_create_step(ix, "ITie")), "ITie.CreateA(...) -> IA req=1 risk=None");
  EXPECT_EQ(step_text(*_append_create_step(ix, "IOverloads")), "IOverloads.Create(...) -> IFirst req=0 risk=None");
}

TEST(BestIncomingAccess, RanksPluralGettersFirstThenFewerParametersThenName) {
  testing_support::TempDir dir;
  auto edge = [](const char* from, const char* member, const char* kind, const char* to, int req) {
    return Json{{"kind", "api_transition"}, {"from", std::string("type:") + from}, {"to", std::string("type:") + to},
                {"member", member},         {"member_kind", kind},                {"required_param_count", req}}
               .dump() +
           "\n";
  };
  // ActiveDocument needs no parameters but is singular, and Items is plural but a method, so both
  // lose to the plural getters that need one parameter.
  const std::string edges = edge("IApplication", "ActiveDocument", "property_get", "IDoc", 0) +
                            edge("IHolder", "Items", "method", "IDoc", 0) +
                            edge("IApplication", "Documents", "property_get", "IDoc", 1) +
                            edge("IOther", "Docs", "property_get", "IDoc", 1) +
                            edge("IThird", "Docs", "property_get", "IDoc", 1) +
                            edge("IView", "Anything", "method", "IOnlyCast", 0);
  // The group adds casts between its three interfaces. ILonely can then be entered by casts alone,
  // which do not count as access.
  const auto groups = dir.write("graph/cast_groups.jsonl",
                                R"({"coclass":"C","library":"L","interfaces":["IDoc","IOnlyCast","ILonely"]})" "\n");
  const auto tg = TransitionGraph::read(dir.write("graph/static_edges.jsonl", edges), read_cast_groups(groups), 10);

  const PathStep* best = _best_incoming_access(tg, "IDoc");
  ASSERT_NE(best, nullptr);
  // Documents and Docs rank 0 with one parameter each; "Docs" < "Documents";
  // the earlier of the two Docs steps wins.
  EXPECT_EQ(_format_step(*best), "IOther.Docs -> IDoc");
  // The result points into the graph's own list, so it is valid only while the graph lives. Index
  // 3 is the fourth edge written for IDoc, IOther.Docs; IThird.Docs ties with it at index 4 and
  // loses by order.
  EXPECT_EQ(best, &tg.incoming_to("IDoc")[3]);
  EXPECT_EQ(_best_incoming_access(tg, "ILonely"), nullptr);  // cast steps only
  EXPECT_EQ(_best_incoming_access(tg, "INowhere"), nullptr);
}

}  // namespace
}  // namespace serve::graph_search
