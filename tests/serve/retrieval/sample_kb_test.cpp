// Retrieval over the bundled sample knowledge base with the default hybrid
// backend: Russian and English tasks find the API symbols they are about.
#include "retrieval_fixture.h"
#include "serve/graph/load_all.h"
#include "serve/retrieval/closure.h"
#include "serve/retrieval/factory.h"
#include "serve/retrieval/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using testing_support::EnvGuard;

std::vector<std::string> symbols(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.symbol);
  return out;
}

// rfind with start 0 can match only at the beginning, so this is a starts-with test. A prefix
// without a dot is wide: "ISketch" also counts "ISketchs.Add".
std::size_t count_prefixed(const std::vector<std::string>& symbols, const std::string& prefix) {
  return std::count_if(symbols.begin(), symbols.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

class SampleKbTest : public ::testing::Test {
 protected:
  // The retriever is built once and shared by the tests of the suite. This guard ends with the
  // function, so it covers only construction; code that queries later has to set its own.
  static void SetUpTestSuite() {
    const EnvGuard env(test::default_retrieval_settings());
    retriever = default_retriever(test::sample_kb());
  }
  static void TearDownTestSuite() { retriever.reset(); }

  // Unsets the retrieval settings again for the length of the query, so that values from the
  // caller's shell cannot change the ranking.
  std::vector<std::string> top(const std::string& task, std::int64_t k = 5) {
    const EnvGuard env(test::default_retrieval_settings());
    return symbols(retriever->query(task, k));
  }

  static std::shared_ptr<const Retriever> retriever;
};

std::shared_ptr<const Retriever> SampleKbTest::retriever;

TEST_F(SampleKbTest, TheDefaultBackendIsTheHybridOverTheWholeCorpus) {
  EXPECT_EQ(retriever->name(), "hybrid:sentence-transformers/all-MiniLM-L6-v2");
  // Every type, member and enumeration-value node; no documentation topics.
  std::size_t expected = 0;
  // The expected count comes from the raw text of the nodes file, independently of the corpus
  // loader. It relies on the exact spelling with one space after the colon.
  const std::string nodes = testing_support::read_file(test::sample_kb().nodes);
  for (const char* kind : {R"("kind": "type")", R"("kind": "member")", R"("kind": "enum_value")"}) {
    for (auto at = nodes.find(kind); at != std::string::npos; at = nodes.find(kind, at + 1)) ++expected;
  }
  // Keeps the next check from passing as 0 == 0 if the spelling in the file changes and no kind
  // matches.
  EXPECT_GT(expected, 300u);
  EXPECT_EQ(retriever->docs().size(), expected);
  const auto stats = retriever->stats();
  // No embedding vectors take part here, so the rankings expected in this suite have to come from
  // the rest of the hybrid.
  EXPECT_EQ(stats["dense_available"], false);
  EXPECT_GT(stats["bm25"]["vocab"].get<int>(), 100);
}

TEST_F(SampleKbTest, RussianTitleBlockTaskRanksStampMembersNearTheTop) {
  for (const char* task : {"Заполни основную надпись чертежа", "Заполни штамп чертежа"}) {
    const auto hits = top(task);
    EXPECT_THAT(hits, ::testing::Contains("IStamp.Text")) << task;
    // at(0) throws on an empty result, which fails the test instead of reading past the end.
    EXPECT_EQ(hits.at(0), "IStamp") << task;
    EXPECT_GE(count_prefixed(hits, "IStamp."), 1u) << task;
  }
}

TEST_F(SampleKbTest, EnglishSketchTaskFindsSketchMembers) {
  const auto hits = top("Create a sketch on the part");
  EXPECT_THAT(hits, ::testing::Contains("ISketchs.Add"));
  EXPECT_GE(count_prefixed(hits, "ISketch"), 3u);
}

TEST_F(SampleKbTest, OtherTasksInBothLanguages) {
  EXPECT_THAT(top("Получи имя верхней детали", 3), ::testing::Contains("IPart7.Name"));
  EXPECT_THAT(top("save the active document", 5),
              ::testing::IsSupersetOf({"IZurazaDocument.Save", "IZurazaDocument.SaveAs"}));
  EXPECT_THAT(top("Сохрани документ", 5), ::testing::Contains("IZurazaDocument.Save"));
}

TEST_F(SampleKbTest, ClosureOfTheTitleBlockHitsStaysInsideTheIndex) {
  const EnvGuard env(test::default_retrieval_settings());
  // hints() is called on the hybrid type, not on the shared Retriever pointer. The assertion stops
  // the test before a failed cast is dereferenced.
  const auto hybrid = std::dynamic_pointer_cast<const HybridBackend>(retriever);
  ASSERT_TRUE(hybrid);
  const auto kb = serve::graph_search::load_all();
  const std::string task = "Заполни основную надпись чертежа";
  const auto closure = api_closure_symbols(kb->index, retriever->query(task, 8), task, hybrid->hints(), 24);
  ASSERT_FALSE(closure.empty());
  EXPECT_THAT(closure, ::testing::IsSupersetOf({"IStamp", "IStamp.Text", "ILayoutSheet.Stamp"}));
  // The closure may add symbols beyond the hits, but each of them has to exist in the loaded graph
  // index.
  for (const auto& symbol : closure) EXPECT_TRUE(index_has_symbol(kb->index, symbol)) << symbol;
}

TEST_F(SampleKbTest, PutAccessorsGetNoReturnTypeFromTheirParamsField) {
  const auto hybrid = std::dynamic_pointer_cast<const HybridBackend>(retriever);
  ASSERT_TRUE(hybrid);
  const GraphHints& hints = hybrid->hints();
  // IApplication.ActiveDocument: the getter returns IZurazaDocument, the later
  // put accessor's text reads "returns params Value".
  ASSERT_TRUE(hints.member_returns("IApplication.ActiveDocument"));
  EXPECT_EQ(*hints.member_returns("IApplication.ActiveDocument"), "IZurazaDocument");
  // The word after "returns" in the put accessor's text must not turn up as a node either.
  EXPECT_FALSE(hints.node_id("params"));
}

}  // namespace
}  // namespace serve::semantic_search
