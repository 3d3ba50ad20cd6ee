/*
 * Checks the text block that turns search hits into API paths, actions, members, owner types,
 * return types and nearby helpers. A small hand-written graph is read by the real index and graph
 * readers, while the retriever returns fixed hits and the compiler oracle gives scripted verdicts,
 * so the expected text can be written out in full. Hits become candidate paths, the score orders
 * them, verdicts may move and label them, and the lists are then cut to size. A failing compiler
 * is tolerated, but a failing retriever is not.
 */
#include "serve/context/semantic_context.h"

#include "context_fixture.h"
#include "serve/retrieval/closure.h"
#include "serve/retrieval/graph_hints.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace serve::graph_search {
namespace {

using test::FixedRetriever;
using test::member_hit;
using test::ScriptedOracle;
using test::type_hit;
namespace ss = serve::semantic_search;
using Json = serve::kb::Json;

// IApplication -> IDocuments -> IDoc; ILost only through IHolder, which
// nothing reaches; O1..O8 are unreachable owners without incoming steps.
const char* NODES = R"({"kind":"type","name":"IApplication"}
{"kind":"type","name":"IDocuments"}
{"kind":"type","name":"IDoc"}
{"kind":"type","name":"ISketch"}
{"kind":"type","name":"ILost"}
{"kind":"type","name":"IHolder"}
{"kind":"member","owner":"IApplication","name":"Documents","member_kind":"property_get","return_type":{"api_type":"IDocuments"},"risk":"safe_read"}
{"kind":"member","owner":"IApplication","name":"ActiveDocument","member_kind":"property_get","return_type":{"api_type":"IDoc"},"risk":"safe_read"}
{"kind":"member","owner":"IDocuments","name":"Add","member_kind":"method","parameters":[{"name":"kind"}],"return_type":{"api_type":"IDoc"},"risk":"mutating"}
{"kind":"member","owner":"IDocuments","name":"Item","member_kind":"property_get","parameters":[{"name":"i"}],"return_type":{"api_type":"IDoc"},"risk":"safe_read"}
{"kind":"member","owner":"IDocuments","name":"Count","member_kind":"property_get","return_type":{"api_type":"long"},"risk":"safe_read"}
{"kind":"member","owner":"IDoc","name":"CreateSketch","member_kind":"method","return_type":{"api_type":"ISketch"},"risk":"mutating"}
{"kind":"member","owner":"IDoc","name":"Name","member_kind":"property_get","return_type":{"api_type":"BSTR"},"risk":"safe_read"}
{"kind":"member","owner":"IHolder","name":"Losts","member_kind":"property_get","return_type":{"api_type":"ILost"},"risk":"safe_read"}
{"kind":"member","owner":"ILost","name":"Value","member_kind":"property_get","return_type":{"api_type":"long"},"risk":"safe_read"}
{"kind":"member","owner":"ILost","name":"Add","member_kind":"method","return_type":{"api_type":"ISketch"},"risk":"mutating"}
)";

// Gives one line of the edge file. The end points need the "type:" prefix, and the closing newline
// lets calls be joined with + into a whole file. `req` is the count of required parameters, which
// later shows up in a step's signature, as in Add/1.
std::string edge(const char* from, const char* member, const char* kind, const char* to, int req = 0) {
  return Json{{"kind", "api_transition"}, {"from", std::string("type:") + from}, {"to", std::string("type:") + to},
              {"member", member},         {"member_kind", kind},                {"required_param_count", req},
              {"risk", "safe_read"}}
             .dump() +
         "\n";
}

// Rebuilds the graph files for each test and derives one search document per node from the same
// text, so hits, index and closure agree on symbol names. `dir` is declared first and thus
// destroyed last, after the members that were built from its files.
class SemanticContextTest : public ::testing::Test {
 protected:
  SemanticContextTest() {
    std::string nodes = NODES;
    // These owners have a member but no type node and no edge, so each can only give a path made
    // of its own member. Eight of them exceed every list budget that ListsAreCutToTheirBudgets
    // checks.
    for (int i = 1; i <= 8; ++i) {
      nodes += R"({"kind":"member","owner":"O)" + std::to_string(i) +
               R"(","name":"M","member_kind":"property_get","return_type":{"api_type":"long"}})" "\n";
    }
    ix = Index::read(dir.write("graph/static_nodes.jsonl", nodes));
    // Count, Name and Value have no line here because they return plain values, not a type to move
    // on to. IDoc can be reached in one step through ActiveDocument or in two through IDocuments,
    // and the shorter way is the one found for it.
    edges = dir.write("graph/static_edges.jsonl",
                      edge("IApplication", "Documents", "property_get", "IDocuments") +
                          edge("IApplication", "ActiveDocument", "property_get", "IDoc") +
                          edge("IDocuments", "Add", "method", "IDoc", 1) +
                          edge("IDocuments", "Item", "property_get", "IDoc", 1) +
                          edge("IDoc", "CreateSketch", "method", "ISketch") +
                          edge("IHolder", "Losts", "property_get", "ILost"));
    tg = TransitionGraph::read(edges, {}, 10);
    std::istringstream lines(nodes);
    for (std::string line; std::getline(lines, line);) {
      const auto node = Json::parse(line);
      const std::string kind = node["kind"];
      // A member is named Owner.Name and a type by its name alone, the same form that the hits
      // use.
      const std::string symbol = kind == "member" ? node["owner"].get<std::string>() + "." + node["name"].get<std::string>()
                                                  : node["name"].get<std::string>();
      docs.push_back({symbol, kind, symbol, kind + " " + symbol});
    }
    // With the oracle off, paths keep their score order and carry no labels. The compiler tests
    // switch it on themselves.
    oracle.on = false;
  }

  // The hits are returned whatever the prompt says, so the prompt only affects intent and scoring.
  // The retriever is kept in the fixture so that a test can read its query count afterwards. The
  // validated set is empty, which keeps that bonus out of the scores, and the oracle is passed by
  // address, so it must outlive the call.
  std::string block(std::vector<ss::Hit> hits, std::string_view prompt) {
    retriever = std::make_shared<FixedRetriever>(std::move(hits), docs);
    ContextSources sources;
    sources.retriever = retriever;
    sources.oracle = &oracle;
    sources.validated = std::make_shared<const ValidatedSymbols>();
    sources.edges_path = edges;
    return _semantic_api_context(ix, tg, prompt, "IApplication", 8, sources);
  }

  // The block up to its nearby helpers, which come from the closure.
  std::string without_helpers(std::vector<ss::Hit> hits, std::string_view prompt) {
    auto text = block(std::move(hits), prompt);
    // When there is no helpers section, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find("\n\nNearby helpers:"));
  }

  testing_support::TempDir dir;
  Index ix;
  std::filesystem::path edges;
  TransitionGraph tg;
  std::vector<ss::Doc> docs;
  ScriptedOracle oracle;
  std::shared_ptr<FixedRetriever> retriever;
};

const ss::Hit ITEM = member_hit("IDocuments.Item");
const ss::Hit ADD = member_hit("IDocuments.Add");
const ss::Hit COUNT = member_hit("IDocuments.Count");
const char* ADD_PATH = "IApplication.Documents -> IDocuments -> IDocuments.Add(...) -> IDoc";
const char* ADD_SKETCH_PATH =
    "IApplication.Documents -> IDocuments -> IDocuments.Add(...) -> IDoc -> IDoc.CreateSketch(...) -> ISketch";

// An empty result still costs one query, which shows that the block is empty because nothing was
// found and not because the search was left out.
TEST_F(SemanticContextTest, NoHitsGiveNoBlock) {
  EXPECT_EQ(block({}, "get documents"), "");
  EXPECT_EQ(retriever->queries(), 1);
  // Hits that make no candidate and no member: no sections.
  EXPECT_EQ(without_helpers({{"enum.less", "enum_value", 1.0, ""}, {"Nothing", "doc_topic", 1.0, ""}}, "get"), "");
}

TEST_F(SemanticContextTest, AMemberOfTheStartIsAOneStepPath) {
  EXPECT_EQ(without_helpers({member_hit("IApplication.Documents")}, "get documents"),
            "API path:\n"
            "  - IApplication.Documents -> IDocuments\n\n"
            "Action:\n  - IApplication.Documents -> IDocuments [property_get]\n\n"
            "Action members:\n  - IApplication.Documents\n\n"
            "Owner types:\n  - IApplication\n\n"
            "Return types:\n  - IDocuments");
}

// ILost cannot be reached from IApplication, so the path opens with IHolder.Losts, the one step
// that leads into it, and the reader must obtain an IHolder some other way. The final "long" is no
// interface and is missing from the return types.
TEST_F(SemanticContextTest, AnUnreachableOwnerIsEnteredThroughItsBestIncomingStep) {
  EXPECT_EQ(without_helpers({member_hit("ILost.Value")}, "get value"),
            "API path:\n"
            "  - IHolder.Losts -> ILost -> ILost.Value -> long\n\n"
            "Action:\n  - ILost.Value -> long [property_get]\n\n"
            "Action members:\n  - IHolder.Losts\n  - ILost.Value\n\n"
            "Owner types:\n  - IHolder\n  - ILost\n\n"
            "Return types:\n  - ILost");
}

// The three hits give two paths, and the one with fewer steps leads. Item and Count appear in
// neither, yet they stay among the action members, after the members that the paths use.
TEST_F(SemanticContextTest, CreationTasksPreferTheCollectionsAddStep) {
  // Item and Count become the owner's Add step (one path, listed once); the
  // hit on Add itself continues with its return type's creation step.
  EXPECT_EQ(without_helpers({ITEM, ADD, COUNT}, "create a document"),
            std::string("API path:\n  - ") + ADD_PATH + "\n  - " + ADD_SKETCH_PATH +
                "\n\n"
                "Action:\n  - IDocuments.Add -> IDoc [method]\n  - IDoc.CreateSketch -> ISketch [method]\n\n"
                "Action members:\n  - IApplication.Documents\n  - IDocuments.Add\n  - IDoc.CreateSketch\n"
                "  - IDocuments.Item\n  - IDocuments.Count\n\n"
                "Owner types:\n  - IApplication\n  - IDocuments\n  - IDoc\n\n"
                "Return types:\n  - IDocuments\n  - IDoc\n  - ISketch");
}

// IDoc is reachable, so its plain path is used even for a creation task, with no CreateSketch
// added. ILost is not, so its path is put together from the incoming step Losts and the creation
// step Add.
TEST_F(SemanticContextTest, TypeHitsUseTheirPathOrForCreationTheirAccessAndCreationSteps) {
  const auto text = without_helpers({type_hit("IDoc"), type_hit("ILost")}, "create");
  EXPECT_EQ(text.substr(0, text.find("\n\nAction:")),
            "API path:\n  - IApplication.ActiveDocument -> IDoc\n"
            "  - IHolder.Losts -> ILost -> ILost.Add(...) -> ISketch");
  // Not reachable, and only creation tasks build the access path: the block
  // then opens with the empty line of its first section.
  const auto read = block({type_hit("ILost")}, "get");
  EXPECT_TRUE(read.starts_with("\nNearby helpers:\n  - ")) << read;
}

TEST_F(SemanticContextTest, CompilerVerdictsMoveAndLabelPaths) {
  oracle.on = true;
  // A verdict is looked up by the candidate's signature: the path to the owner, then " | " and the
  // last step as kind:owner.member/required->type. Any difference in this text leaves the path
  // without a verdict.
  oracle.verdicts[serve::compiler_oracle::path_signature(*tg.path("IApplication", "IDocuments")) + " | " +
                  "method:IDocuments.Add/1->IDoc"] = false;
  // By score the Add path would come first. The invalid verdict puts it behind the sketch path,
  // which has no scripted verdict and so gets no label.
  const auto text = block({ITEM, ADD}, "create a document");
  EXPECT_EQ(text.substr(0, text.find("\n\nAction:")),
            std::string("API path:\n  - ") + ADD_SKETCH_PATH + "\n  - " + ADD_PATH + " [compiler:invalid]");
  // Both candidates go to the compiler in a single call.
  ASSERT_EQ(oracle.calls.size(), 1u);
  EXPECT_EQ(oracle.calls[0].size(), 2u);
}

TEST_F(SemanticContextTest, OnlyTheFirstCandidatesAreCompiled) {
  oracle.on = true;
  // Limits the check to the best scored candidate. The call then holds one path, and the second is
  // printed without a label because it was never compiled.
  oracle.top_n = 1;
  oracle.verdicts[serve::compiler_oracle::path_signature(*tg.path("IApplication", "IDocuments")) + " | " +
                  "method:IDocuments.Add/1->IDoc"] = true;
  const auto text = block({ITEM, ADD}, "create a document");
  EXPECT_EQ(text.substr(0, text.find("\n\nAction:")),
            std::string("API path:\n  - ") + ADD_PATH + " [compiler:valid]\n  - " + ADD_SKETCH_PATH);
  ASSERT_EQ(oracle.calls.size(), 1u);
  EXPECT_EQ(oracle.calls[0].size(), 1u);
}

// An error in the oracle does not reach the caller: the block comes out just as it does with the
// compiler switched off.
TEST_F(SemanticContextTest, AFailingCompilerLeavesTheScoreOrderWithoutLabels) {
  oracle.on = true;
  oracle.fail = true;
  const auto text = block({ITEM, ADD}, "create a document");
  EXPECT_EQ(text.substr(0, text.find("\n\nAction:")),
            std::string("API path:\n  - ") + ADD_PATH + "\n  - " + ADD_SKETCH_PATH);
}

// Eight equal hits show each limit: three paths, three actions, six members and four owners.
// Members and owners run past the three shown paths, since they are also taken from the remaining
// hits. "long" is no interface, so the return types section is left out altogether.
TEST_F(SemanticContextTest, ListsAreCutToTheirBudgets) {
  std::vector<ss::Hit> hits;
  for (int i = 1; i <= 8; ++i) hits.push_back(member_hit("O" + std::to_string(i) + ".M"));
  const auto text = without_helpers(hits, "get");
  // Equal scores keep hit order: the first three paths lead.
  EXPECT_EQ(text,
            "API path:\n  - O1.M -> long\n  - O2.M -> long\n  - O3.M -> long\n\n"
            "Action:\n  - O1.M -> long [property_get]\n  - O2.M -> long [property_get]\n"
            "  - O3.M -> long [property_get]\n\n"
            "Action members:\n  - O1.M\n  - O2.M\n  - O3.M\n  - O4.M\n  - O5.M\n  - O6.M\n\n"
            "Owner types:\n  - O1\n  - O2\n  - O3\n  - O4");
}

TEST_F(SemanticContextTest, NearbyHelpersRepeatNothingListedAbove) {
  const std::vector<ss::Hit> hits{type_hit("ILost")};
  const auto closure = ss::api_closure_symbols(ix, hits, "create", ss::graph_hints_for(ss::make_doc_list(docs), edges), 24);
  // Fixes the input of the real check. Of these three symbols, two are already printed in the
  // sections above, so ILost.Value alone may remain as a helper.
  ASSERT_EQ(closure, (std::vector<std::string>{"ILost", "ILost.Add", "ILost.Value"}));
  // ILost is an owner and a return type, ILost.Add an action member.
  const auto text = block(hits, "create");
  EXPECT_TRUE(text.ends_with("\n\nReturn types:\n  - ILost\n  - ISketch\n\nNearby helpers:\n  - ILost.Value")) << text;
}

// The last constructor argument makes the retriever throw. Unlike a compiler error, this one must
// reach the caller, or a broken search would look the same as a search without hits.
TEST_F(SemanticContextTest, RetrievalFailuresPropagate) {
  retriever = std::make_shared<FixedRetriever>(std::vector<ss::Hit>{}, docs, true);
  ContextSources sources;
  sources.retriever = retriever;
  sources.oracle = &oracle;
  EXPECT_THROW(_semantic_api_context(ix, tg, "get", "IApplication", 8, sources), std::runtime_error);
}

}  // namespace
}  // namespace serve::graph_search
