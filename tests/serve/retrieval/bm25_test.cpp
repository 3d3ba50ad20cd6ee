/*
 * Tests the BM25 backend from build() to query(): the shape of the index, the scores, the order of
 * hits and the edge cases of empty input. Most corpora are a few words long, so that document
 * frequencies, lengths and scores can be worked out by hand; the last tests use very high word
 * counts and 50,000 documents to reach storage and counting paths that small corpora do not.
 * build() has to run before a query can find anything, and a second build() replaces the first.
 */
#include "serve/retrieval/bm25.h"

#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace serve::semantic_search {
namespace {

using test::doc;
using testing_support::EnvGuard;

std::vector<std::string> symbols(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.symbol);
  return out;
}

// The guard is a member, so each test gets it before its body runs and keeps it to the end.
class Bm25Test : public ::testing::Test {
 protected:
  EnvGuard env{test::default_retrieval_settings()};
};

TEST_F(Bm25Test, WorkedExample) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("A", "type", "alpha beta"), doc("B", "type", "gamma delta")}));
  EXPECT_DOUBLE_EQ(bm25.avg_len(), 2.0);
  const auto hits = bm25.query("alpha");
  ASSERT_EQ(hits.size(), 1u);
  // The score is copied from the hit itself, so this checks only the other fields; the next line
  // checks the score.
  EXPECT_EQ(hits[0], (Hit{"A", "type", hits[0].score, "alpha beta"}));
  // One of two documents holds the term, so idf is ln(1 + (2 - 1 + 0.5) / (1 + 0.5)) = ln 2. Both
  // documents have the average length and the term occurs once, which makes the other factor 2.5 /
  // 2.5 = 1.
  EXPECT_NEAR(hits[0].score, std::log(2.0), 1e-12);
  EXPECT_NEAR(bm25._idf("alpha"), std::log(2.0), 1e-12);
  EXPECT_EQ(bm25._idf("omega"), 0.0);
}

TEST_F(Bm25Test, IndexShapeAndStats) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("A", "type", "alpha beta"), doc("B", "type", "beta gamma beta")}));
  // Four postings: one each for alpha and gamma, two for beta. The byte figure agrees with 12 per
  // posting and 24 per term, 48 + 72 = 120, as do the other two in these tests.
  EXPECT_EQ(bm25.stats().dump(), R"({"docs":2,"vocab":3,"postings":4,"index_bytes":120})");
  EXPECT_EQ(bm25.df("beta"), 2u);
  // A posting is the document's position in the corpus and the count of the term in it.
  EXPECT_THAT(bm25.postings("beta"), ::testing::ElementsAre(Posting{0, 1}, Posting{1, 2}));
  EXPECT_TRUE(bm25.postings("omega").empty());
  EXPECT_THAT(bm25.doc_len(), ::testing::ElementsAre(2u, 3u));
  EXPECT_EQ(bm25.name(), "bm25");
  EXPECT_EQ(bm25.k1(), 1.5);
  EXPECT_EQ(bm25.b(), 0.75);
}

TEST_F(Bm25Test, TermInEveryDocumentStillCountsAndRepeatsCountOnce) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("A", "type", "common rare"), doc("B", "type", "common other")}));
  // With the term in both documents the fraction is 0.5 / 2.5, and the 1 added inside the
  // logarithm keeps the idf above zero, so such a term still yields hits.
  EXPECT_NEAR(bm25._idf("common"), std::log(1.0 + 0.5 / 2.5), 1e-12);
  EXPECT_EQ(symbols(bm25.query("common")), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(bm25.query("rare rare"), bm25.query("rare"));
}

TEST_F(Bm25Test, EqualScoresKeepCorpusOrderAndKCuts) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("X", "type", "zeta"), doc("A", "type", "alpha beta"), doc("B", "type", "alpha beta"),
                            doc("C", "type", "alpha alpha beta")}));
  const auto all = bm25.query("alpha", 10);
  // C is longer than average but holds the term twice, about 1.23 times the idf against exactly 1
  // for A and B.
  EXPECT_EQ(symbols(all), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(all[1].score, all[2].score);
  EXPECT_EQ(symbols(bm25.query("beta", 1)), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(bm25.query("alpha", 0).empty());
  EXPECT_TRUE(bm25.query("alpha", -3).empty());
}

TEST_F(Bm25Test, EmptyCasesGiveNoHits) {
  Bm25Backend bm25;
  // A query before any build() is allowed and finds nothing.
  EXPECT_TRUE(bm25.query("alpha").empty());
  bm25.build(make_doc_list({doc("E", "type", "... !!!"), doc("A", "type", "alpha")}));
  // A document of punctuation alone has length 0 but still counts towards n, and so towards idf
  // and average length.
  EXPECT_EQ(bm25.n(), 2u);
  EXPECT_EQ(bm25.doc_len()[0], 0u);
  EXPECT_TRUE(bm25.query("").empty());
  EXPECT_TRUE(bm25.query("omega").empty());
  EXPECT_EQ(symbols(bm25.query("alpha")), (std::vector<std::string>{"A"}));
}

TEST_F(Bm25Test, ZeroContributionsEnterTheScoresOnce) {
  // k1 = -1 makes every contribution 0.0: each matching document is still a
  // hit, once, however many query terms it holds.
  Bm25Backend flat(-1.0);
  // The factor k1 + 1 is zero, so every numerator is too. The different lengths keep the
  // denominators at -0.25 for A and 0.25 for B, which avoids 0 / 0.
  flat.build(make_doc_list({doc("A", "type", "alpha beta"), doc("B", "type", "alpha")}));
  const auto hits = flat.query("alpha beta", 10);
  EXPECT_EQ(symbols(hits), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(hits[0].score, 0.0);
}

TEST_F(Bm25Test, QueriesGoThroughAliasExpansion) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("IDocument.Open", "member", "open document"), doc("X", "type", "unrelated")}));
  // The query shares no word with the document; the match comes from the alias "open".
  EXPECT_EQ(symbols(bm25.query("открыть")), (std::vector<std::string>{"IDocument.Open"}));
}

TEST_F(Bm25Test, RebuildReplacesTheWholeIndex) {
  Bm25Backend bm25;
  bm25.build(make_doc_list({doc("A", "type", "alpha beta"), doc("B", "type", "beta gamma"), doc("C", "type", "delta")}));
  bm25.build(make_doc_list({doc("Z", "type", "omega")}));
  EXPECT_EQ(bm25.stats().dump(), R"({"docs":1,"vocab":1,"postings":1,"index_bytes":36})");
  EXPECT_TRUE(bm25.query("alpha").empty());
  EXPECT_EQ(bm25.df("beta"), 0u);
  EXPECT_EQ(bm25.docs().size(), 1u);
}

// Term frequencies of 255 and more are kept apart from the one-byte ones:
// they read back and score exactly, beside small ones on either side.
TEST_F(Bm25Test, LargeTermFrequenciesKeepTheirExactCounts) {
  auto repeated = [](const std::string& word, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += word + " ";
    return text;
  };
  Bm25Backend bm25;
  // 254 and 255 sit on either side of the limit for one-byte counts, and 70000 does not fit in two
  // bytes either.
  bm25.build(make_doc_list({doc("A", "type", repeated("alpha", 254)), doc("B", "type", repeated("alpha", 255)),
                            doc("C", "type", repeated("alpha", 70000) + "beta"), doc("D", "type", "alpha beta")}));
  EXPECT_THAT(bm25.postings("alpha"),
              ::testing::ElementsAre(Posting{0, 254}, Posting{1, 255}, Posting{2, 70000}, Posting{3, 1}));
  const auto hits = bm25.query("alpha", 4);
  ASSERT_EQ(hits.size(), 4u);
  const double idf = bm25._idf("alpha");
  const double avg = bm25.avg_len();
  for (const auto& hit : hits) {
    // All four documents hold the term, so a document's position is also its index in the posting
    // list.
    const std::size_t i = static_cast<std::size_t>(hit.symbol[0] - 'A');
    const double tf = bm25.postings("alpha")[i].tf;
    const double dl = bm25.doc_len()[i];
    // Compared for exact equality, so the order of the operations matters: an algebraically equal
    // form may round differently in the last bit.
    EXPECT_EQ(hit.score, idf * (tf * 2.5) / (tf + 1.5 * (1.0 - 0.75 + 0.75 * dl / avg))) << hit.symbol;
  }
}

// A corpus large enough to be counted in parts: postings stay in document
// order across the parts' seams, counts and lengths as one pass gives them.
TEST_F(Bm25Test, LargeCorpusCountedInPartsMatchesOnePass) {
  constexpr std::size_t DOCS = 50000;
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < DOCS; ++i) {
    std::string text = "common term" + std::to_string(i % 7) + " term" + std::to_string(i % 7);
    if (i % 9999 == 0) text += " rare";
    docs.push_back(doc("S" + std::to_string(i), "type", text));
  }
  Bm25Backend bm25;
  bm25.build(make_doc_list(std::move(docs)));
  // The terms are "common", term0 to term6 and "rare", nine in all. Postings are 50,000 for
  // "common", 50,000 for the numbered terms and 6 for "rare", at 0, 9999 and so on up to 49995.
  EXPECT_EQ(bm25.stats().dump(), R"({"docs":50000,"vocab":9,"postings":100006,"index_bytes":1200288})");
  std::vector<Posting> rare;
  for (std::uint32_t i = 0; i < DOCS; i += 9999) rare.push_back({i, 1});
  EXPECT_THAT(bm25.postings("rare"), ::testing::ElementsAreArray(rare));
  const auto common = bm25.postings("common");
  ASSERT_EQ(common.size(), DOCS);
  // ASSERT stops at the first mismatch instead of reporting up to 50,000 of them.
  for (std::uint32_t i = 0; i < DOCS; ++i) ASSERT_EQ(common[i], (Posting{i, 1}));
  EXPECT_THAT(bm25.postings("term3").subspan(0, 2), ::testing::ElementsAre(Posting{3, 2}, Posting{10, 2}));
  EXPECT_EQ(bm25.doc_len()[0], 4u);
  EXPECT_EQ(bm25.doc_len()[1], 3u);
  // The six documents with "rare" have the same length and count, so their scores tie and the
  // first three in corpus order are returned.
  EXPECT_EQ(symbols(bm25.query("rare", 3)), (std::vector<std::string>{"S0", "S9999", "S19998"}));
}

}  // namespace
}  // namespace serve::semantic_search
