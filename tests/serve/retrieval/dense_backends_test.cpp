/*
 * Checks the parts of the dense backends that need no model: the prefixes chosen from a model
 * name, the names and folders derived at construction, and the progress line shown during a build.
 * A backend takes its prefixes from the model name unless its options give others.
 */
#include "serve/retrieval/dense_backends.h"

#include "serve/foundation/config.h"

#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using Prefixes = std::pair<std::string, std::string>;

TEST(Prefixes, FirstMatchingRuleByModelFamily) {
  EXPECT_EQ(_prefixes_for("multilingual-e5-small"), (Prefixes{"query: ", "passage: "}));
  EXPECT_EQ(_prefixes_for("embeddinggemma-300M"), (Prefixes{"task: search result | query: ", "title: none | text: "}));
  // Model names are matched without regard to case.
  EXPECT_EQ(_prefixes_for("EMBEDDINGGEMMA-300M"), (Prefixes{"task: search result | query: ", "title: none | text: "}));
  EXPECT_EQ(_prefixes_for("nomic-embed-text-v1.5"), (Prefixes{"search_query: ", "search_document: "}));
  EXPECT_EQ(_prefixes_for("bge-m3"), (Prefixes{"", ""}));
  EXPECT_EQ(_prefixes_for("llama-server"), (Prefixes{"", ""}));
  // This name fits two rules, and the e5 rule wins because it is tried first. Changing the rule
  // order would change the prefixes.
  EXPECT_EQ(_prefixes_for("embeddinggemma-e5"), (Prefixes{"query: ", "passage: "}));
}

TEST(DenseBackends, NamesPrefixesAndCacheFolder) {
  const LlamaCppBackend llama("multilingual-e5-small");
  EXPECT_EQ(llama.name(), "llamacpp:multilingual-e5-small");
  EXPECT_EQ(llama.query_prefix(), "query: ");
  EXPECT_EQ(llama.passage_prefix(), "passage: ");
  EXPECT_EQ(llama.cache_dir(), serve::config::settings().ROOT / ".cache" / "embed");
  EXPECT_FALSE(llama.embed_url());

  DenseOptions options;
  // An empty prefix is a real choice and differs from an unset one: it replaces the model's query
  // prefix, while the passage prefix still comes from the model name.
  options.query_prefix = "";
  options.cache_dir = "/tmp/vectors";
  const LlamaCppBackend no_query_prefix("e5-base", options);
  EXPECT_EQ(no_query_prefix.query_prefix(), "");
  EXPECT_EQ(no_query_prefix.passage_prefix(), "passage: ");
  EXPECT_EQ(no_query_prefix.cache_dir(), "/tmp/vectors");

  const EmbeddingBackend embed("multilingual-e5-small");
  EXPECT_EQ(embed.name(), "embed:multilingual-e5-small");
  EXPECT_EQ(embed.query_prefix(), "query: ");
  // Before a build the statistics are present and zero.
  EXPECT_EQ(embed.stats().dump(), R"({"docs":0,"dim":0,"index_bytes":0})");
}

TEST(BuildProgressLine, FixedWidthFields) {
  EXPECT_EQ(_build_progress_line("llamacpp:m", 512, 2048, 40.0, 38.4),
            "build llamacpp:m: 512/2048 (25.0%)  40.0 docs/s eta    38s");
  // The rate is padded to five characters but never cut, so 12345.67 widens the line as 12345.7.
  EXPECT_EQ(_build_progress_line("llamacpp:m", 10, 10, 12345.67, 0.0),
            "build llamacpp:m: 10/10 (100.0%) 12345.7 docs/s eta     0s");
  EXPECT_EQ(_build_progress_line("x", 1, 2, 1.0, 2.5), "build x: 1/2 (50.0%)   1.0 docs/s eta     2s");  // half to even
  EXPECT_EQ(_build_progress_line("x", 1, 2, 1.0, 3.5), "build x: 1/2 (50.0%)   1.0 docs/s eta     4s");
}

}  // namespace
}  // namespace serve::semantic_search
