/*
 * Runs HybridBackend from construction through build to query over tiny corpora, and compares the
 * fused lexical and dense results with hand-computed scores. FakeDense stands in for the dense
 * half and is handed over through args_with, which also keeps the tests away from any real edge
 * file. Settings come from environment variables held by EnvGuard objects. Most are captured when
 * the backend is constructed, so their guard must exist before it, while the score mapping follows
 * the environment at query time. The closing tests check the accumulator and the failure text that
 * the fused results and the dense error rely on.
 */
#include "serve/retrieval/hybrid.h"

#include "retrieval_fixture.h"
#include "serve/retrieval/dense_backends.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace serve::semantic_search {
namespace {

using test::doc;
using testing_support::EnvGuard;

// A path that is meant not to exist, so graph hints come from the document texts alone.
const fs::path NO_EDGES = "/nonexistent/static_edges.jsonl";

// A type of its own lets EXPECT_THROW tell the fake's failure from any other runtime_error, and
// its name reappears in the expected dense_error texts.
class DenseFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dense half that answers fixed hits, counts its calls and can fail.
class FakeDense final : public Retriever {
 public:
  std::vector<Hit> answer;
  bool fail_build = false;
  int fail_on_query_call = 0;  // 1-based call that throws; 0: never
  mutable int query_calls = 0;
  // Stays -1 until the first query, so a pool size of 0 could not be mistaken for a call that
  // never came.
  mutable std::int64_t last_k = -1;
  int builds = 0;

  std::string name() const override { return "fake"; }
  void build(DocList docs) override {
    ++builds;
    // The documents are stored before the possible throw, so a failed build still leaves docs()
    // filled.
    docs_ = std::move(docs);
    if (fail_build) throw DenseFailure("no vectors");
  }
  Stats stats() const override { return Stats{{"docs", docs().size()}, {"index_bytes", "not a number"}}; }
  // The method returns a reference, so the unbuilt case needs a member to refer to; a local empty
  // vector would dangle.
  const std::vector<Doc>& docs() const override { return docs_ ? *docs_ : empty_; }

 private:
  std::vector<Hit> run_query(std::string_view, std::int64_t k) const override {
    // Counted before the comparison, so the failing call is included: with fail_on_query_call = 2
    // the first call answers, the second throws and the counter reads 2.
    ++query_calls;
    last_k = k;
    if (query_calls == fail_on_query_call) throw DenseFailure("server gone");
    return answer;
  }
  DocList docs_;
  std::vector<Doc> empty_;
};

// The made-up words qqq and zzz each occur in one document, so a task of one such word has a
// single lexical seed. IPart7.Body names IBody7 as its return type, while its owner IPart7 has no
// document. ISketch is present together with two members.
DocList small_corpus() {
  return make_doc_list({
      doc("IPart7.Body", "member", "kind member symbol IPart7.Body member_kind property_get returns IBody7 params qqq"),
      doc("IBody7", "type", "kind type interface symbol IBody7 name IBody7"),
      doc("ISketch", "type", "kind type interface symbol ISketch zzz"),
      doc("ISketch.Update", "member", "kind member symbol ISketch.Update member_kind method returns params"),
      doc("ISketch.Name", "member", "kind member symbol ISketch.Name member_kind property_get returns params"),
  });
}

std::vector<std::string> symbols(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.symbol);
  return out;
}

// With a null dense half the backend creates its default one. The validated set is present but
// empty, so no symbol gets a validation boost unless a test replaces it.
HybridArgs args_with(std::unique_ptr<Retriever> dense = nullptr) {
  HybridArgs args;
  args.dense = std::move(dense);
  args.edges_path = NO_EDGES;
  args.validated = std::make_shared<const ValidatedSymbols>();
  return args;
}

class HybridTest : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each test, so the defaults are in place before the body
  // runs and guards inside a test layer on top of them.
  EnvGuard env{test::default_retrieval_settings()};
};

TEST_F(HybridTest, DefaultsNeverTouchTheDenseHalf) {
  HybridBackend hybrid(args_with());
  EXPECT_EQ(hybrid.name(), "hybrid:sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(hybrid.dense().name(), "llamacpp:sentence-transformers/all-MiniLM-L6-v2");
  const HybridSettings& s = hybrid.settings();
  EXPECT_EQ(s.rrf_k, 60);
  EXPECT_EQ(s.pool_mult, 15);
  EXPECT_TRUE(s.multi_query);
  EXPECT_TRUE(s.disable_dense);
  EXPECT_FALSE(s.ppr_enabled);
  // Disabling the dense half is recorded by build(), not by the constructor, so availability still
  // reads true here although disable_dense is already set.
  EXPECT_TRUE(hybrid.dense_available());  // before any build

  hybrid.build(small_corpus());
  const Stats stats = hybrid.stats();
  EXPECT_EQ(stats["docs"], 5);
  EXPECT_EQ(stats["dense"], Stats::object());
  EXPECT_EQ(stats["dense_available"], false);
  EXPECT_EQ(stats["dense_error"], "disabled by ZURAZA_HYBRID_DISABLE_DENSE");
  // With the dense half off, the total equals the lexical index size alone.
  EXPECT_EQ(stats["index_bytes"], stats["bm25"]["index_bytes"]);
  std::vector<std::string> keys;
  for (const auto& item : stats.items()) keys.push_back(item.key());
  // ElementsAre checks order as well as content, so moving or adding a stats key fails here.
  EXPECT_THAT(keys, ::testing::ElementsAre("docs", "index_bytes", "bm25", "dense", "dense_available", "dense_error"));
  EXPECT_EQ(hybrid.docs().size(), 5u);
}

TEST_F(HybridTest, HybridsOverOneCorpusShareTheirLexicalIndex) {
  const auto corpus = small_corpus();
  HybridBackend first(args_with());
  HybridArgs other_model = args_with();
  other_model.model_ref = "another-model";
  HybridBackend second(std::move(other_model));
  first.build(corpus);
  second.build(corpus);
  // Comparing addresses proves that the hints are one shared object, not two equal ones. The
  // differing model_ref does not split them, since it concerns only the dense half.
  EXPECT_EQ(&first.hints(), &second.hints());
  EXPECT_EQ(symbols(first.query("qqq")), symbols(second.query("qqq")));

  HybridBackend elsewhere(args_with());
  elsewhere.build(small_corpus());  // equal texts, another corpus
  EXPECT_NE(&elsewhere.hints(), &first.hints());
  HybridArgs other_edges = args_with();
  // Only the path differs, yet that is enough to keep the hints apart: sharing depends on both the
  // corpus object and the edges path.
  other_edges.edges_path = NO_EDGES.string() + "-other";
  HybridBackend apart(std::move(other_edges));
  apart.build(corpus);
  EXPECT_NE(&apart.hints(), &first.hints());
}

// The structural tests ask with the task alone: the templated variants would
// match the field labels of the toy texts.
EnvGuard single_query() { return EnvGuard(test::Vars{{"ZURAZA_HYBRID_MULTI_QUERY", "off"}}); }

// The word qqq hits only IPart7.Body. Expansion then adds IBody7 from its return type, and the
// owner IPart7 is left out because the corpus has no document to return for it.
TEST_F(HybridTest, MemberSeedBringsItsReturnTypeButNoMissingOwner) {
  const auto env = single_query();
  HybridBackend hybrid(args_with());
  hybrid.build(small_corpus());
  const auto hits = hybrid.query("qqq");
  EXPECT_THAT(symbols(hits), ::testing::UnorderedElementsAre("IPart7.Body", "IBody7"));
  for (const Hit& hit : hits) {
    EXPECT_GE(hit.score, 0.0);
    EXPECT_LE(hit.score, 1.0);
  }
}

TEST_F(HybridTest, TypeSeedBringsMembersThatFitTheTask) {
  const auto env = single_query();
  HybridBackend hybrid(args_with());
  hybrid.build(small_corpus());
  // ISketch.Name fits a query-intent task (property getter, read name);
  // ISketch.Update shares nothing with the task and has no task boost. The
  // put-style "returns params" of ISketch.Name names no return type.
  EXPECT_THAT(symbols(hybrid.query("zzz")), ::testing::UnorderedElementsAre("ISketch", "ISketch.Name"));
}

TEST_F(HybridTest, ZeroKAsksForTenCandidates) {
  const EnvGuard dense_on(test::settings_with({{"ZURAZA_HYBRID_DISABLE_DENSE", "0"}}));
  auto fake = std::make_unique<FakeDense>();
  // The reference is taken before ownership moves into the backend. Moving a unique_ptr leaves the
  // object where it is, so the counters can be read for as long as the backend lives.
  FakeDense& dense = *fake;
  HybridBackend hybrid(args_with(std::move(fake)));
  hybrid.build(small_corpus());
  // A k of 0 returns nothing but still runs the search with a pool of 10. For k = 8 the pool is k
  // times pool_mult, 8 * 15 = 120.
  EXPECT_TRUE(hybrid.query("qqq", 0).empty());
  EXPECT_EQ(dense.last_k, 10);
  hybrid.query("qqq", 8);
  EXPECT_EQ(dense.last_k, 120);
}

TEST_F(HybridTest, DenseAndLexicalContributionsAddUpAndTheLexicalHitStays) {
  // Scale 1 and cap 100 expose the raw fused sum. Under the defaults the difference measured below
  // would be multiplied by 0.25 and could be clipped at 1.
  const EnvGuard env(test::settings_with({{"ZURAZA_HYBRID_MULTI_QUERY", "off"}, {"ZURAZA_HYBRID_SCORE_SCALE", "1"},
                                          {"ZURAZA_HYBRID_SCORE_CAP", "100"}}));
  const auto corpus = make_doc_list({doc("A", "enum_value", "alpha"), doc("B", "enum_value", "beta")});
  HybridBackend lexical(args_with());
  lexical.build(corpus);
  const double alone = lexical.query("alpha", 1).at(0).score;

  const EnvGuard dense_on(test::Vars{{"ZURAZA_HYBRID_DISABLE_DENSE", "no"}});
  auto fake = std::make_unique<FakeDense>();
  fake->answer = {Hit{"A", "enum_value", 0.9, "dense text"}};
  HybridBackend hybrid(args_with(std::move(fake)));
  hybrid.build(corpus);
  EXPECT_TRUE(hybrid.dense_available());
  const Hit best = hybrid.query("alpha", 1).at(0);
  EXPECT_EQ(best.symbol, "A");
  // Both halves report A, and the text shows that the lexical hit is the one kept.
  EXPECT_EQ(best.text, "alpha");
  // The dense hit adds weight / (rrf_k + rank) = 3 / (60 + 1), about 0.0492. Its own score of 0.9
  // plays no part; only its first place counts.
  EXPECT_NEAR(best.score - alone, 3.0 / 61.0, 1e-12);
}

TEST_F(HybridTest, DenseBuildFailureFallsBackOrPropagates) {
  const EnvGuard dense_on(test::settings_with({{"ZURAZA_HYBRID_DISABLE_DENSE", "0"}}));
  {
    auto fake = std::make_unique<FakeDense>();
    fake->fail_build = true;
    HybridBackend hybrid(args_with(std::move(fake)));
    hybrid.build(small_corpus());
    // By default build() swallows the dense failure, stores its text and leaves lexical search
    // working.
    EXPECT_FALSE(hybrid.dense_available());
    EXPECT_EQ(hybrid.dense_error(), "DenseFailure: no vectors");
    EXPECT_EQ(hybrid.stats()["dense"], Stats::object());
    EXPECT_FALSE(hybrid.query("qqq").empty());
  }
  {
    const EnvGuard strict(test::Vars{{"ZURAZA_HYBRID_ZERO_EMBED_FALLBACK", "false"}});
    auto fake = std::make_unique<FakeDense>();
    fake->fail_build = true;
    HybridBackend hybrid(args_with(std::move(fake)));
    EXPECT_THROW(hybrid.build(small_corpus()), DenseFailure);
    // In strict mode the exception leaves build() before the failure is recorded, so availability
    // is unchanged.
    EXPECT_TRUE(hybrid.dense_available());
    EXPECT_EQ(hybrid.docs().size(), 5u);  // the lexical half was built
  }
}

TEST_F(HybridTest, DenseQueryFailureKeepsEarlierContributionsAndSwitchesDenseOff) {
  // With dense multi-query on, each task variant asks the dense half separately, so one query()
  // can succeed on its first variant and fail on its second.
  const EnvGuard env(test::settings_with({{"ZURAZA_HYBRID_DISABLE_DENSE", "0"}, {"ZURAZA_HYBRID_DENSE_MULTI_QUERY", "1"}}));
  auto fake = std::make_unique<FakeDense>();
  FakeDense& dense = *fake;
  // Only the dense half finds ISketch.Update (no shared word, no expansion route).
  dense.answer = {Hit{"ISketch.Update", "member", 0.5, "dense"}};
  dense.fail_on_query_call = 2;
  HybridBackend hybrid(args_with(std::move(fake)));
  hybrid.build(small_corpus());
  const auto score_of = [](const std::vector<Hit>& hits, const std::string& symbol) {
    for (const auto& hit : hits) {
      if (hit.symbol == symbol) return hit.score;
    }
    // Mapped scores are never below 0, so -1 can only mean that the symbol is absent, and the
    // exact comparison below is sound.
    return -1.0;
  };
  // Asking for 20 hits from five documents ensures that the weak dense-only hit is not cut off by
  // k.
  const auto with_dense = hybrid.query("qqq", 20);
  EXPECT_EQ(dense.query_calls, 2);
  EXPECT_FALSE(hybrid.dense_available());
  EXPECT_EQ(hybrid.dense_error(), "DenseFailure: server gone");
  // The first variant's dense contribution stayed, with its rerank boost.
  EXPECT_NEAR(score_of(with_dense, "ISketch.Update"), 0.25 * (3.0 / 61.0 + 0.0015), 1e-12);
  const auto without_dense = hybrid.query("qqq", 20);
  EXPECT_EQ(dense.query_calls, 2);  // later queries skip the dense half
  EXPECT_EQ(score_of(without_dense, "ISketch.Update"), -1.0);
}

// Without build() the disabled flag has not taken effect, so the query does reach the default
// dense half. Its DenseNotBuilt exception is turned into an empty answer and a recorded error.
TEST_F(HybridTest, QueryBeforeBuildAsksTheDefaultDenseHalfAndDegrades) {
  HybridArgs args = args_with();
  HybridBackend hybrid(std::move(args));
  EXPECT_TRUE(hybrid.query("anything").empty());
  EXPECT_FALSE(hybrid.dense_available());
  EXPECT_THAT(*hybrid.dense_error(), ::testing::StartsWith("DenseNotBuilt: "));
}

TEST_F(HybridTest, ScoreMappingIsReadAtEveryQuery) {
  HybridBackend hybrid(args_with());
  hybrid.build(small_corpus());
  double fused = 0.0;
  {
    // Scale 1 with a high cap yields the unscaled sum, from which the expectations below are
    // derived for the same backend object.
    const EnvGuard raw(test::Vars{{"ZURAZA_HYBRID_SCORE_SCALE", "1"}, {"ZURAZA_HYBRID_SCORE_CAP", "100"}});
    fused = hybrid.query("qqq", 1).at(0).score;
  }
  EXPECT_NEAR(hybrid.query("qqq", 1).at(0).score, std::min(1.0, fused * 0.25), 1e-12);
  {
    const EnvGuard offset(test::Vars{{"ZURAZA_HYBRID_SCORE_OFFSET", "0.001"}});
    // The offset is subtracted after scaling: a fused 0.08 would give 0.08 * 0.25 - 0.001 = 0.019,
    // whereas subtracting first would give 0.01975.
    EXPECT_NEAR(hybrid.query("qqq", 1).at(0).score, std::max(0.0, fused * 0.25 - 0.001), 1e-12);
  }
  {
    const EnvGuard big_offset(test::Vars{{"ZURAZA_HYBRID_SCORE_OFFSET", "0.5"}});
    // An offset larger than the scaled score is floored at 0 and does not go negative.
    EXPECT_EQ(hybrid.query("qqq", 1).at(0).score, 0.0);
  }
  {
    const EnvGuard cap(test::Vars{{"ZURAZA_HYBRID_SCORE_CAP", "0.01"}, {"ZURAZA_HYBRID_SCORE_SCALE", "100"}});
    EXPECT_EQ(hybrid.query("qqq", 1).at(0).score, 0.01);
  }
}

TEST_F(HybridTest, SettingsParsing) {
  {
    const EnvGuard env(test::Vars{{"ZURAZA_HYBRID_PPR", ""}, {"ZURAZA_HYBRID_RRF_K", "60.5"},
                                  {"ZURAZA_HYBRID_BM25_WEIGHT", "2e0"}});
    HybridArgs args = args_with();
    // A value given in the arguments wins over the environment, so the fractional text in
    // ZURAZA_HYBRID_RRF_K never shows up in the settings.
    args.rrf_k = 30;
    const HybridBackend hybrid(std::move(args));
    EXPECT_TRUE(hybrid.settings().ppr_enabled);
    EXPECT_EQ(hybrid.settings().rrf_k, 30);
    EXPECT_EQ(hybrid.settings().bm25_weight, 2.0);
  }
  {
    // Switch words are trimmed and compared without regard to case, and numbers may have spaces
    // around them.
    const EnvGuard env(test::Vars{{"ZURAZA_HYBRID_PPR", " Off "}, {"ZURAZA_HYBRID_RRF_K", " 10 "}});
    const HybridBackend hybrid(args_with());
    EXPECT_FALSE(hybrid.settings().ppr_enabled);
    EXPECT_EQ(hybrid.settings().rrf_k, 10);
  }
}

TEST_F(HybridTest, PageRankBringsGraphNeighboursIn) {
  const auto env = single_query();
  const EnvGuard ppr(test::Vars{{"ZURAZA_HYBRID_PPR", "1"}, {"ZURAZA_HYBRID_EXPAND_SEED_LIMIT", "0"}});
  HybridBackend hybrid(args_with());
  hybrid.build(small_corpus());
  // No expansion: only the PageRank can reach IBody7 from IPart7.Body.
  EXPECT_THAT(symbols(hybrid.query("qqq")), ::testing::Contains("IBody7"));
  // The seed limit of 0 is still in force, so this backend has neither expansion nor PageRank and
  // returns the bare lexical hit.
  const EnvGuard off(test::Vars{{"ZURAZA_HYBRID_PPR", "0"}});
  HybridBackend plain(args_with());
  plain.build(small_corpus());
  EXPECT_THAT(symbols(plain.query("qqq")), ::testing::ElementsAre("IPart7.Body"));
}

TEST_F(HybridTest, ValidatedSymbolsGetTheValidationWeight) {
  HybridArgs args = args_with();
  args.validated = std::make_shared<const ValidatedSymbols>(ValidatedSymbols{"ISketch.Name"});
  const HybridBackend hybrid(std::move(args));
  EXPECT_EQ(hybrid._validation_boost("ISketch.Name"), 0.02);
  // Lookup is case-sensitive, so a symbol differing in one letter's case earns nothing.
  EXPECT_EQ(hybrid._validation_boost("ISketch.name"), 0.0);
}

TEST(Accumulator, KeepTheBestAndSumMerges) {
  Accumulator acc;
  const Hit first{"S", "type", 0.0, "first"};
  const Hit second{"S", "type", 0.0, "second"};
  _add(acc, first, 1.0);
  _add(acc, second, 1.0);
  EXPECT_EQ(acc.find("S")->hit.text, "first");
  _add(acc, second, 2.0);
  EXPECT_EQ(acc.find("S")->hit.text, "second");
  _add(acc, Hit{"T", "type", 0.0, "t"}, 5.0);
  _accumulate(acc, first, 0.5);
  EXPECT_EQ(acc.find("S")->score, 2.5);
  EXPECT_EQ(acc.find("S")->hit.text, "second");
  // Entries keep insertion order, not score order: T has 5.0 against 2.5 and still comes second.
  EXPECT_EQ(acc.entries().front().hit.symbol, "S");  // keeps its first place
}

TEST(FailureText, TypeNameWithoutNamespacesAndMessage) {
  EXPECT_EQ(failure_text(DenseNotBuilt("down")), "DenseNotBuilt: down");
  EXPECT_EQ(failure_text(std::runtime_error("x")), "runtime_error: x");
}

}  // namespace
}  // namespace serve::semantic_search
