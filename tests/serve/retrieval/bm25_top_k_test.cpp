#include "serve/retrieval/bm25_top_k.h"

#include "retrieval_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace serve::semantic_search {
namespace {

using test::doc;

// Words of two or three syllables with a skewed frequency (a few are in
// most documents), documents of 1 to 40 words, and every tenth document a
// copy of an earlier one, so equal scores are common.
DocList generated_corpus(std::size_t documents, std::uint32_t seed) {
  const std::vector<std::string> syllables{"ka", "ro", "mi", "te", "su", "lo", "ne", "va", "zu", "pi"};
  std::vector<std::string> words;
  for (const auto& a : syllables) {
    for (const auto& b : syllables) words.push_back(a + b + (words.size() % 3 == 0 ? "x" : ""));
  }
  std::mt19937 random(seed);
  std::geometric_distribution<std::size_t> pick(0.05);
  std::uniform_int_distribution<int> length(1, 40);
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < documents; ++i) {
    std::string text;
    if (i % 10 == 9) {
      text = docs[random() % docs.size()].text;
    } else {
      for (int n = length(random); n > 0; --n) text += words[pick(random) % words.size()] + " ";
    }
    docs.push_back(doc("S" + std::to_string(i), "member", text));
  }
  return make_doc_list(std::move(docs));
}

// Random queries of 1 to 7 distinct terms of the index, with their idf.
std::vector<std::vector<QueryTerm>> generated_queries(const Bm25Index& index, std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::geometric_distribution<std::uint32_t> pick(0.08);
  const double n = static_cast<double>(index.doc_len.size());
  std::vector<std::vector<QueryTerm>> queries;
  for (std::size_t q = 0; q < count; ++q) {
    std::vector<QueryTerm> terms;
    for (std::size_t size = 1 + random() % 7; terms.size() < size;) {
      const std::uint32_t term = pick(random) % static_cast<std::uint32_t>(index.terms.size());
      bool repeated = false;
      for (const auto& t : terms) repeated = repeated || t.term == term;
      if (repeated) continue;
      const double df = index.starts[term + 1] - index.starts[term];
      terms.push_back(QueryTerm{term, std::log(1.0 + (n - df + 0.5) / (df + 0.5))});
    }
    queries.push_back(terms);
  }
  return queries;
}

struct Case {
  double k1;
  double b;
};

class Bm25TopKTest : public ::testing::TestWithParam<Case> {};

// The pruned search gives the exhaustive answer bit for bit: the same
// documents, scores and order, ties included, at every k.
TEST_P(Bm25TopKTest, PrunedMatchesExhaustive) {
  const auto index = build_bm25_index(generated_corpus(3000, 7), GetParam().k1, GetParam().b);
  ASSERT_TRUE(index->positive_parts);
  std::size_t tied = 0;
  for (const auto& terms : generated_queries(*index, 150, 11)) {
    for (const std::size_t k : {1u, 3u, 8u, 40u, 200u, 5000u}) {
      const auto exhaustive = top_k_exhaustive(*index, terms, k);
      ASSERT_EQ(top_k_pruned(*index, terms, k), exhaustive) << "k " << k << ", " << terms.size() << " terms";
      ASSERT_EQ(top_k(*index, terms, k), exhaustive);
      for (std::size_t i = 1; i < exhaustive.size(); ++i) tied += exhaustive[i].score == exhaustive[i - 1].score;
    }
  }
  EXPECT_GT(tied, 100u);  // the corpus really exercises equal scores
}

INSTANTIATE_TEST_SUITE_P(LengthNormalisations, Bm25TopKTest,
                         ::testing::Values(Case{1.5, 0.75}, Case{1.2, 0.0}, Case{0.3, 1.0}, Case{3.0, 0.5}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Where a contribution can be zero or negative no bound holds; the search
// then scores every posting.
TEST(Bm25TopK, NonPositiveContributionsScoreEveryPosting) {
  for (const Case c : {Case{0.0, 0.75}, Case{-0.5, 0.75}, Case{1.5, 2.0}}) {
    const auto index = build_bm25_index(generated_corpus(400, 3), c.k1, c.b);
    EXPECT_FALSE(index->positive_parts);
    for (const auto& terms : generated_queries(*index, 20, 5)) {
      EXPECT_EQ(top_k(*index, terms, 8), top_k_exhaustive(*index, terms, 8));
    }
  }
}

}  // namespace
}  // namespace serve::semantic_search
