/*
 * Checks when semantic_graph_hints hands out an existing hints object and when it makes a new one.
 * The tests compare pointers rather than contents, because equal contents would not show whether
 * the work was done again. The same corpus object and unchanged edge file give the same object,
 * and a change in either gives another. Hints that a built hybrid backend already holds for that
 * pair are shared too.
 */
#include "serve/context/semantic_hints.h"

#include "serve/retrieval/hybrid.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace serve::graph_search {
namespace {

namespace ss = serve::semantic_search;

const char* EDGE =
    R"({"kind":"api_transition","from":"type:IApplication","to":"type:IDocuments","member":"Documents","member_kind":"property_get"})"
    "\n";

// Each call makes a new list with equal documents, which lets the tests tell the identity of a
// corpus from its contents.
ss::DocList corpus() {
  return ss::make_doc_list({{"IApplication.Documents", "member", "IApplication.Documents", "member returns IDocuments"},
                            {"IApplication", "type", "IApplication", "type"}});
}

TEST(SemanticGraphHints, AreKeptForTheSameCorpusAndEdgeFile) {
  testing_support::TempDir dir;
  const auto edges = dir.write("static_edges.jsonl", EDGE);
  const auto docs = corpus();
  const auto first = semantic_graph_hints(docs, edges);
  EXPECT_EQ(semantic_graph_hints(docs, edges), first);
  // Sharing must not alter the result, so the kept hints are compared with freshly built ones.
  EXPECT_EQ(first->neighbors("IApplication"), ss::graph_hints_for(docs, edges).neighbors("IApplication"));

  // Another corpus object with equal documents, or another edge file, is
  // another entry.
  EXPECT_NE(semantic_graph_hints(corpus(), edges), first);
  const auto other_edges = dir.write("other_edges.jsonl", EDGE);
  EXPECT_NE(semantic_graph_hints(docs, other_edges), first);
}

TEST(SemanticGraphHints, AreBuiltAgainWhenTheEdgeFileChanges) {
  testing_support::TempDir dir;
  const auto edges = dir.write("static_edges.jsonl", EDGE);
  const auto docs = corpus();
  const auto before = semantic_graph_hints(docs, edges);
  // The longer text changes the file's size even if both writes get the same timestamp.
  dir.write("static_edges.jsonl", std::string(EDGE) + EDGE);
  EXPECT_NE(semantic_graph_hints(docs, edges), before);
}

// A hybrid backend's lexical index over the same corpus already has the
// hints: they are shared, not built again, until the edge file changes.
TEST(SemanticGraphHints, AreTheHybridBackendsOwnWhileTheEdgeFileStands) {
  testing_support::TempDir dir;
  const auto edges = dir.write("static_edges.jsonl", EDGE);
  const auto docs = corpus();
  ss::HybridArgs args;
  args.edges_path = edges;
  args.validated = std::make_shared<const ss::ValidatedSymbols>();
  ss::HybridBackend hybrid(std::move(args));
  // The backend has to be built first, since the test expects its hints to be found by the lookup
  // below.
  hybrid.build(docs);
  EXPECT_EQ(semantic_graph_hints(docs, edges).get(), &hybrid.hints());
  EXPECT_NE(semantic_graph_hints(corpus(), edges).get(), &hybrid.hints());

  dir.write("static_edges.jsonl", std::string(EDGE) + EDGE);
  // Moves the write time on by a second, so the change shows even where both writes fall within
  // one tick of the file system's clock.
  std::filesystem::last_write_time(edges, std::filesystem::last_write_time(edges) + std::chrono::seconds(1));
  EXPECT_NE(semantic_graph_hints(docs, edges).get(), &hybrid.hints());
}

}  // namespace
}  // namespace serve::graph_search
