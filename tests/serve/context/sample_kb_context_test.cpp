// The grounding context answer over the bundled sample knowledge base with
// the real retrieval backends and the real C# compiler.
#include "serve/compiler/toolchain.h"
#include "serve/context/context_endpoint.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/factory.h"

#include "context_fixture.h"
#include "context_text.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

#include <sstream>

namespace serve::api {
namespace {

using serve::graph_search::test::sample_graph;
using serve::graph_search::test::sample_index;
namespace ss = serve::semantic_search;
using serve::graph_search::test::api_path_lines;

// Handed to context_answer as its backend factory. The corpus has to be indexed here, while the
// pointer is still non-const, because the caller receives a read-only retriever.
std::shared_ptr<const Retriever> build_backend(const std::string& kind, const std::string& model) {
  std::shared_ptr<ss::Retriever> retriever = ss::make_retriever(kind, model);
  retriever->build(ss::load_corpus());
  return retriever;
}

// Runs the whole answer in process. Only the query is set, so the backend and the other request
// fields keep their defaults; the title block test relies on this when it expects "hybrid".
ordered_json answer(const std::string& task) {
  ContextRequest request;
  request.query = task;
  return context_answer(request, sample_index(), sample_graph(), build_backend);
}

bool compiler_available() { return serve::compiler_check::process_toolchain().compiler_available().available; }

class SampleKbContextTest : public ::testing::Test {
 protected:
  // Holds the three switches unset for the length of a test, so that values from the developer's
  // shell cannot change the defaults being checked. Tests that need a switch lay a second guard
  // over this one.
  testing_support::EnvGuard env{{{"ZURAZA_SEMANTIC", std::nullopt},
                                 {"ZURAZA_COMPILER_RERANK", std::nullopt},
                                 {"ZURAZA_RETRIEVER", std::nullopt}}};
};

// The task asks to fill in a drawing's title block. The allowed set holds the drawing interfaces
// plus IDocuments and IZurazaDocument, so a path that ends at a 3D type such as a part fails the
// test.
TEST_F(SampleKbContextTest, ARussianTitleBlockTaskStaysInTheDrawingInterfaces) {
  const auto a = answer("Заполни основную надпись чертежа");
  EXPECT_EQ(a["primary_type"], "IZurazaDocument2D");
  const std::set<std::string> allowed{"IZurazaDocument2D", "ILayoutSheet", "IStamp",    "IText",          "IViews",
                                      "IView",             "IDrawingContainer", "IDocuments", "IZurazaDocument"};
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(a["paths_structured"].empty());
  for (const auto& record : a["paths_structured"]) EXPECT_TRUE(allowed.count(record["to"])) << record["to"];
  EXPECT_EQ(a["retrieval"]["backend"], "hybrid");
  EXPECT_FALSE(a["retrieval"]["hits"].empty());
}

// Needs a real compiler, since the [compiler:valid] label is printed for a path that was compiled
// and accepted. Without one the test is skipped rather than failed.
TEST_F(SampleKbContextTest, AnEnglishSketchTaskGetsACompiledPathToTheSketch) {
  if (!compiler_available()) GTEST_SKIP() << "no C# compiler";
  const std::string context = answer("Create a sketch in a part document")["context"];
  const auto lines = api_path_lines(context);
  const auto sketch = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    // The search for IZurazaDocument is a substring match, so derived names such as
    // IZurazaDocument3D satisfy it as well.
    return line.starts_with("  - IApplication.") && line.find("IZurazaDocument") != std::string::npos &&
           line.ends_with("-> ISketch [compiler:valid]");
  });
  EXPECT_NE(sketch, lines.end()) << context;
}

// With the switch off, both the path list and the action members vanish from the text, while the
// hits stay in the JSON part of the answer.
TEST_F(SampleKbContextTest, TheSemanticSwitchDropsTheSection) {
  testing_support::EnvGuard off{{{"ZURAZA_SEMANTIC", std::optional<std::string>("off")}}};
  const auto a = answer("Create a sketch in a part document");
  EXPECT_TRUE(api_path_lines(a["context"]).empty());
  EXPECT_EQ(a["context"].get<std::string>().find("\nAction members:\n"), std::string::npos);
  EXPECT_FALSE(a["retrieval"]["hits"].empty());  // retrieval itself goes on
}

// Paths are still found and printed; only the verdicts go. The two outputs differ in how they show
// this: the JSON records say "unknown", while the text lines carry no label at all.
TEST_F(SampleKbContextTest, TheRerankSwitchLeavesVerdictsUnknown) {
  testing_support::EnvGuard off{{{"ZURAZA_COMPILER_RERANK", std::optional<std::string>("0")}}};
  const auto a = answer("Create a sketch in a part document");
  ASSERT_FALSE(a["paths_structured"].empty());
  for (const auto& record : a["paths_structured"]) EXPECT_EQ(record["compiler"], "unknown");
  const auto lines = api_path_lines(a["context"]);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find("[compiler:"), std::string::npos) << line;
}

}  // namespace
}  // namespace serve::api
