#include "serve/http/retriever_cache.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using serve::semantic_search::Hit;

class NamedRetriever : public serve::semantic_search::Retriever {
 public:
  explicit NamedRetriever(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void build(serve::semantic_search::DocList) override {}
  serve::semantic_search::Stats stats() const override { return {}; }
  const std::vector<serve::semantic_search::Doc>& docs() const override { return docs_; }

 private:
  std::vector<Hit> run_query(std::string_view, std::int64_t) const override { return {}; }
  std::string name_;
  std::vector<serve::semantic_search::Doc> docs_;
};

TEST(RetrieverCacheTest, KeepsEightBuildsAndDropsTheLeastRecentlyUsed) {
  int builds = 0;
  RetrieverCache cache([&](const std::string& kind, const std::string& model) {
    ++builds;
    if (kind == "broken") throw std::runtime_error("no backend");
    return std::make_shared<NamedRetriever>(kind + "/" + model);
  });
  auto first = cache.get("bm25", "m0");
  for (int i = 1; i < 8; ++i) cache.get("bm25", "m" + std::to_string(i));
  EXPECT_EQ(cache.get("bm25", "m0"), first);  // a hit, and now the most recent
  EXPECT_EQ(builds, 8);
  cache.get("bm25", "m8");  // evicts m1
  EXPECT_EQ(cache.size(), 8u);
  cache.get("bm25", "m0");
  EXPECT_EQ(builds, 9);
  cache.get("bm25", "m1");
  EXPECT_EQ(builds, 10);

  EXPECT_THROW(cache.get("broken", ""), std::runtime_error);
  EXPECT_THROW(cache.get("broken", ""), std::runtime_error);
  EXPECT_EQ(builds, 12);  // failures are not stored

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_NE(cache.get("bm25", "m0"), first);
}

}  // namespace
}  // namespace serve::api
