/*
 * Fills small caches and checks which entries survive and what total weight is reported. Two
 * bounds act together, a number of entries and a number of bytes, and the weight comes from a
 * function given at construction or from the default for strings. Lookups matter to the outcome,
 * because a hit changes which entry goes next.
 */
#include "serve/foundation/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace serve {
namespace {

// Every entry weighs its value's length, so the arithmetic below is exact.
LruCache<std::string, std::string> by_value_length(std::size_t entries, std::size_t bytes) {
  return {entries, bytes, [](const std::string&, const std::string& value) { return value.size(); }};
}

TEST(LruCache, DropsTheLeastRecentlyUsedPastEitherBound) {
  auto cache = by_value_length(3, 100);
  cache.put("a", std::string(10, 'a'));
  cache.put("b", std::string(10, 'b'));
  cache.put("c", std::string(10, 'c'));
  // The order from oldest is now b, c, a, so b is the one lost when d arrives.
  ASSERT_TRUE(cache.get("a"));  // now the most recent
  cache.put("d", std::string(10, 'd'));
  EXPECT_FALSE(cache.get("b")) << "past three entries the least recent goes";
  EXPECT_EQ(cache.size(), 3u);

  cache.put("e", std::string(81, 'e'));  // 30 + 81 > 100 and 20 + 81 > 100: the two least recent go
  EXPECT_FALSE(cache.get("c"));
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("d"));
  // What is left is d with 10 bytes and e with 81.
  EXPECT_EQ(cache.bytes(), 91u);
}

TEST(LruCache, AnEntryHeavierThanTheBudgetIsNotKeptAndAReplacementIsReweighed) {
  auto cache = by_value_length(8, 100);
  cache.put("small", std::string(40, 's'));
  cache.put("huge", std::string(101, 'h'));
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_TRUE(cache.get("small")) << "a refused entry evicts nothing";
  cache.put("small", std::string(5, 's'));
  EXPECT_EQ(cache.bytes(), 5u);
  // The old five-byte value must go too, or get would keep returning text that has been replaced.
  cache.put("small", std::string(200, 's'));
  EXPECT_FALSE(cache.get("small")) << "replaced by a value too heavy to keep";
  EXPECT_EQ(cache.bytes(), 0u);
  cache.put("x", "1");
  cache.erase_if([](const std::string& key) { return key == "x"; });
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(LruCache, TextsWeighTheirLengthByDefault) {
  // Each entry has a key of 1 + 499 and a value of 500 characters plus two string objects, so
  // exactly three fit and the bound of 100 entries is never reached.
  LruCache<std::string, std::string> cache(100, 3 * (2 * sizeof(std::string) + 1000));
  for (int i = 0; i < 10; ++i) cache.put(std::to_string(i) + std::string(499, 'k'), std::string(500, 'v'));
  EXPECT_EQ(cache.size(), 3u) << "a thousand bytes of text each";
}

}  // namespace
}  // namespace serve
