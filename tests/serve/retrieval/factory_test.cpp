/*
 * Checks how a retriever is chosen, built and shared. A kind and a model come from the arguments
 * or the environment and select a backend class; default_retriever then builds one backend per
 * knowledge base and hands the same object to its callers until it is invalidated. The search
 * helpers run on that shared backend and format its hits as a text block. Tests that build a
 * default retriever for a temporary folder invalidate it at the end, since the cache lasts for the
 * whole process.
 */
#include "serve/retrieval/factory.h"

#include "retrieval_fixture.h"
#include "serve/foundation/config.h"
#include "serve/retrieval/bm25.h"
#include "serve/retrieval/dense_backends.h"
#include "serve/retrieval/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace serve::semantic_search {
namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

class FactoryTest : public ::testing::Test {
 protected:
  EnvGuard env{test::default_retrieval_settings()};
};

// Returns null when the retriever is of another class. The pointer is borrowed, so with a
// temporary retriever it may be used only within the same expression.
template <class Backend>
const Backend* as(const std::unique_ptr<Retriever>& r) {
  return dynamic_cast<const Backend*>(r.get());
}

TEST_F(FactoryTest, NoArgumentsGiveTheHybridBackend) {
  const auto r = make_retriever();
  ASSERT_TRUE(as<HybridBackend>(r));
  EXPECT_EQ(as<HybridBackend>(r)->model_ref(), "sentence-transformers/all-MiniLM-L6-v2");
}

TEST_F(FactoryTest, KindResolution) {
  EXPECT_TRUE(as<Bm25Backend>(make_retriever(" BM25 ")));
  // An empty kind is not the same as no argument: without a configured kind it gives BM25, while
  // the call without arguments gives the hybrid backend.
  EXPECT_TRUE(as<Bm25Backend>(make_retriever("")));
  for (const char* kind : {"hybrid", "Fusion", "rrf"}) EXPECT_TRUE(as<HybridBackend>(make_retriever(kind))) << kind;
  for (const char* kind : {"embed", "embedding", "ST"}) EXPECT_TRUE(as<EmbeddingBackend>(make_retriever(kind))) << kind;
  for (const char* kind : {"llamacpp", "gguf", "llama"}) EXPECT_TRUE(as<LlamaCppBackend>(make_retriever(kind))) << kind;
  {
    // A configured kind serves both the empty and the missing argument, but an explicit kind still
    // wins.
    const EnvGuard rrf(test::Vars{{"ZURAZA_RETRIEVER", "rrf"}});
    EXPECT_TRUE(as<HybridBackend>(make_retriever("")));
    EXPECT_TRUE(as<HybridBackend>(make_retriever()));
    EXPECT_TRUE(as<Bm25Backend>(make_retriever("bm25")));
  }
  {
    // A variable of blanks counts as set, so the call without arguments ends at BM25 and not at
    // the hybrid default.
    const EnvGuard blanks(test::Vars{{"ZURAZA_RETRIEVER", "   "}});
    EXPECT_TRUE(as<Bm25Backend>(make_retriever()));
  }
}

TEST_F(FactoryTest, ModelIds) {
  EXPECT_EQ(as<LlamaCppBackend>(make_retriever("GGUF"))->model_ref(), "llama-server");
  EXPECT_EQ(as<EmbeddingBackend>(make_retriever("embed"))->model_id(), "intfloat/multilingual-e5-small");
  // A model given by the caller is kept exactly, spaces included, although kinds are trimmed.
  EXPECT_EQ(as<LlamaCppBackend>(make_retriever("gguf", " My Model "))->model_ref(), " My Model ");
  const EnvGuard model(test::Vars{{"ZURAZA_EMBED_MODEL", "m"}});
  // An empty model argument falls back to the environment.
  EXPECT_EQ(as<LlamaCppBackend>(make_retriever("gguf", ""))->model_ref(), "m");
  EXPECT_EQ(as<HybridBackend>(make_retriever("hybrid"))->name(), "hybrid:m");
}

TEST_F(FactoryTest, UnknownKindIsAnInvalidArgument) {
  // Caught by hand because the message is checked too: it quotes the kind in lower case, as it was
  // compared.
  try {
    make_retriever("Vector");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unknown retriever kind: 'vector' (use bm25|embed|llamacpp|hybrid)");
  }
}

TEST_F(FactoryTest, DenseKindsAnswerWithTheirOwnErrors) {
  const auto embed = make_retriever("embed");
  try {
    embed->build(make_doc_list({test::doc("A", "type", "alpha")}));
    FAIL() << "expected EmbeddingLibraryUnavailable";
  } catch (const EmbeddingLibraryUnavailable& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("EmbeddingBackend needs"));
    EXPECT_THAT(error.what(), ::testing::EndsWith("Use ZURAZA_RETRIEVER=bm25 for the zero-dependency path."));
  }
  // The documents are recorded before the build fails, so they can be listed although a query
  // still reports that nothing was built.
  EXPECT_EQ(embed->docs().size(), 1u);
  EXPECT_THROW(embed->query("alpha"), DenseNotBuilt);
  EXPECT_THROW(make_retriever("llamacpp")->query("alpha"), DenseNotBuilt);
}

TEST(SemanticBlock, LinesAndSnippetBounds) {
  EXPECT_EQ(semantic_block_of({}), "");
  // 140 characters is the longest snippet shown whole. One more and the text is cut to 137
  // characters plus three dots, which is 140 again.
  const std::string exact(140, 'x');
  const std::string longer = std::string(141, 'y');
  std::string russian;
  // Each of these letters takes two bytes in UTF-8, so this case fails if the limit is counted in
  // bytes or a letter is split.
  for (int i = 0; i < 141; ++i) russian += "ж";
  const std::vector<Hit> hits{{"IPart7.Name", "member", 0.9, exact},
                              {"IPart7", "type", 0.5, longer},
                              {"IText", "type", 0.1, russian},
                              {"X", "type", 0.0, "two\nlines"}};
  std::string expected_russian;
  for (int i = 0; i < 137; ++i) expected_russian += "ж";
  EXPECT_EQ(semantic_block_of(hits), "Semantically relevant ZURAZA API (by meaning, not exact words):\n"
                                     "  - [member] IPart7.Name :: " + exact + "\n"
                                     "  - [type] IPart7 :: " + std::string(137, 'y') + "...\n"
                                     "  - [type] IText :: " + expected_russian + "...\n"
                                     "  - [type] X :: two\nlines");
}

TEST_F(FactoryTest, DefaultRetrieverIsBuiltOncePerKnowledgeBase) {
  TempDir dir;
  const KbFiles kb = test::write_kb(dir, {R"({"kind": "type", "name": "IAlpha", "description": "alpha"})"});
  std::vector<std::shared_ptr<const Retriever>> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the vector is not resized meanwhile, so the slots need no
  // lock. The threads race for the first build, and equal pointers afterwards show that they all
  // received one backend.
  for (auto& slot : seen) threads.emplace_back([&slot, &kb] { slot = default_retriever(kb); });
  for (auto& thread : threads) thread.join();
  for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(default_retriever(kb), seen[0]);
  EXPECT_EQ(seen[0]->name(), "hybrid:sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(seen[0]->docs().size(), 1u);

  // The knowledge base changes: the cached backend stays until invalidated.
  test::write_kb(dir, {R"({"kind": "type", "name": "IAlpha"})", R"({"kind": "type", "name": "IBeta"})"});
  EXPECT_EQ(default_retriever(kb)->docs().size(), 1u);
  invalidate_retrieval(kb);
  const auto fresh = default_retriever(kb);
  EXPECT_NE(fresh, seen[0]);
  EXPECT_EQ(fresh->docs().size(), 2u);
  EXPECT_EQ(seen[0]->docs().size(), 1u);  // still usable by whoever holds it
  // A rebuild replaces the backend without a call to invalidate first.
  const auto rebuilt = rebuild_default_retriever(kb);
  EXPECT_NE(rebuilt, fresh);
  invalidate_retrieval(kb);
}

TEST_F(FactoryTest, FailedDefaultBuildCachesNothing) {
  TempDir dir;
  const KbFiles kb = test::write_kb(dir, {R"({"kind": "type", "name": "IAlpha"})"});
  {
    // The guard ends with this block, so the failure belongs to the bad kind alone.
    const EnvGuard bad(test::Vars{{"ZURAZA_RETRIEVER", "vector"}});
    EXPECT_THROW(default_retriever(kb), std::invalid_argument);
  }
  const KbFiles missing = KbFiles::in(dir.path() / "none");
  EXPECT_THROW(default_retriever(missing), serve::config::KnowledgeBaseNotFound);
  const EnvGuard bm25(test::Vars{{"ZURAZA_RETRIEVER", "bm25"}});
  // The same knowledge base now builds, which shows that the earlier failure was not remembered.
  EXPECT_EQ(default_retriever(kb)->name(), "bm25");
  invalidate_retrieval(kb);
}

TEST_F(FactoryTest, SearchUsesTheConfiguredKnowledgeBase) {
  // The test build folder is an application folder whose data is the sample.
  const auto hits = search("IPart7", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_THAT(semantic_block("IPart7", 3), ::testing::StartsWith("Semantically relevant ZURAZA API"));
  // Leaving out the argument must reach the same cache entry as naming the configured files.
  EXPECT_EQ(default_retriever(), default_retriever(KbFiles::configured()));
}

}  // namespace
}  // namespace serve::semantic_search
