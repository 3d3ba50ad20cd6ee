/*
 * Drives the retriever cache with a builder that counts its calls, so a test can tell a stored
 * result from a new build. Pointer equality between results serves the same purpose. The first
 * test runs on one thread and covers capacity, eviction order, failed builds and clearing. The
 * second holds a build open with promises while other threads ask for the same key or the cache is
 * cleared.
 */
#include "serve/http/retriever_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace serve::api {
namespace {

using serve::semantic_search::Hit;

// The smallest retriever the interface allows. Queries return nothing because the tests compare
// pointers, not hits. The empty docs_ member exists because docs() must return a reference that
// outlives the call.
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
  // With m0 this fills all eight places. The next get of m0 refreshes it, which leaves m1 as the
  // oldest entry.
  for (int i = 1; i < 8; ++i) cache.get("bm25", "m" + std::to_string(i));
  EXPECT_EQ(cache.get("bm25", "m0"), first);  // a hit, and now the most recent
  EXPECT_EQ(builds, 8);
  cache.get("bm25", "m8");  // evicts m1
  EXPECT_EQ(cache.size(), 8u);
  // m0 survived the eviction, so the count stays at 9. m1 did not, and asking for it makes the
  // tenth build.
  cache.get("bm25", "m0");
  EXPECT_EQ(builds, 9);
  cache.get("bm25", "m1");
  EXPECT_EQ(builds, 10);

  EXPECT_THROW(cache.get("broken", ""), std::runtime_error);
  EXPECT_THROW(cache.get("broken", ""), std::runtime_error);
  EXPECT_EQ(builds, 12);  // failures are not stored

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  // The test still holds the first pointer, so its address cannot be reused and a different
  // pointer proves a rebuild.
  EXPECT_NE(cache.get("bm25", "m0"), first);
}

TEST(RetrieverCacheTest, RequestsDuringABuildShareItAndAClearForgetsIt) {
  std::atomic<int> builds = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  RetrieverCache cache([&](const std::string& kind, const std::string&) -> RetrieverPtr {
    // Only the first build of a round signals and blocks. A later build must skip this, since
    // setting the same promise twice throws.
    if (++builds == 1) {
      started.set_value();
      released.wait();
    }
    if (kind == "broken") throw std::runtime_error("no backend");
    return std::make_shared<NamedRetriever>(kind);
  });
  for (const std::string kind : {"bm25", "broken"}) {
    builds = 0;
    // A promise works only once, so each round needs new ones, put in place before any thread can
    // reach the builder.
    started = {};
    release = {};
    released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] { return cache.get(kind, "m"); });
    // Without this wait a later thread could become the builder, and the test would no longer show
    // waiters joining a build under way.
    started.get_future().wait();
    std::vector<std::future<RetrieverPtr>> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, [&] { return cache.get(kind, "m"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the waiters reach the cache first
    release.set_value();
    if (kind == "bm25") {
      const RetrieverPtr built = first.get();
      for (auto& w : waiting) EXPECT_EQ(w.get(), built);
      // A waiter that arrives late finds the stored result, so one build is certain whatever the
      // timing.
      EXPECT_EQ(builds, 1);
    } else {
      EXPECT_THROW(first.get(), std::runtime_error);
      for (auto& w : waiting) EXPECT_THROW(w.get(), std::runtime_error);
      // A failure is not stored, so a waiter that arrives after it builds again. The worst case is
      // the first build plus one for each of the four waiters.
      EXPECT_LE(builds, 5);
    }
  }

  // A build under way when the cache is cleared serves its caller only.
  builds = 0;
  started = {};
  release = {};
  released = release.get_future().share();
  auto stale = std::async(std::launch::async, [&] { return cache.get("hybrid", "m"); });
  started.get_future().wait();
  // The builder is still blocked here, so the clear surely comes before the build ends. Its result
  // must then not enter the cache, and the next get builds a second time.
  cache.clear();
  release.set_value();
  const RetrieverPtr old = stale.get();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_NE(cache.get("hybrid", "m"), old);
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace serve::api
