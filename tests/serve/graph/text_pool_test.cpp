/*
 * Checks a pool that stores each distinct text once and numbers the texts from 0 in order of first
 * use. The builder hands out the ids through intern, then build consumes it and returns the pool,
 * which maps ids to texts and, unless built without lookup, texts to ids.
 */
#include "serve/graph/text_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::graph_search {
namespace {

TEST(TextPoolTest, EachTextOnceWithItsFirstId) {
  TextPoolBuilder builder;
  const std::vector<std::string> texts = {"IPart7", "", "IApplication", "IPart7", "iPart7", "", "IPart"};
  std::vector<std::uint32_t> ids;
  for (const auto& text : texts) ids.push_back(builder.intern(text));
  // Repeats reuse ids 0 and 1, the empty text included, while "iPart7" differs in case and gets 3.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 0, 3, 1, 4}));
  const TextPool pool = std::move(builder).build();
  ASSERT_EQ(pool.size(), 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(pool.text(ids[i]), texts[i]);
    EXPECT_EQ(pool.find(texts[i]), ids[i]) << texts[i];
  }
  for (const std::string missing : {"IPart71", "ipart7", "I", " IPart7"}) {
    EXPECT_EQ(pool.find(missing), std::nullopt) << missing;
  }
}

TEST(TextPoolTest, EmptyPoolAndPoolWithoutLookupFindNothing) {
  const TextPool empty = TextPoolBuilder{}.build();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.find(""), std::nullopt);
  TextPoolBuilder builder;
  const auto id = builder.intern("IPart7");
  const TextPool texts_only = std::move(builder).build(TextPoolBuilder::Lookup::none);
  EXPECT_EQ(texts_only.text(id), "IPart7");
  EXPECT_EQ(texts_only.find("IPart7"), std::nullopt);
}

}  // namespace
}  // namespace serve::graph_search
