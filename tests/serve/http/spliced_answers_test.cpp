// Answers kept split around their request id, per index.
#include "serve/http/spliced_answers.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

// Pastes both values into the JSON without escaping, so neither may hold a quote or a backslash.
std::string rendered(std::string_view request_id, std::string_view name) {
  return R"({"request_id":")" + std::string(request_id) + R"(","symbol":")" + std::string(name) + R"("})";
}

// Each call makes a separate object, which is what lets the tests tell one index from another
// although both are empty.
IndexPtr new_index() { return std::make_shared<const serve::verify::Index>(); }

TEST(SplicedAnswersTest, AKeptAnswerComesBackWithTheAskedRequestId) {
  SplicedAnswers answers;
  const IndexPtr index = new_index();
  EXPECT_FALSE(answers.find(index, "IApplication", "req_1"));
  // An answer is handed over with the placeholder where the request id goes; find puts the asked
  // id in that spot.
  answers.keep(index, "IApplication", rendered(SplicedAnswers::PLACEHOLDER, "IApplication"));
  EXPECT_EQ(answers.find(index, "IApplication", "req_1"), rendered("req_1", "IApplication"));
  // An empty id is spliced like another one and is not taken for a miss.
  EXPECT_EQ(answers.find(index, "IApplication", ""), rendered("", "IApplication"));
  EXPECT_FALSE(answers.find(index, "IPart7", "req_1"));
}

TEST(SplicedAnswersTest, AnotherIndexDropsWhatWasKeptForTheOneBefore) {
  SplicedAnswers answers;
  const IndexPtr first = new_index();
  answers.keep(first, "IApplication", rendered(SplicedAnswers::PLACEHOLDER, "IApplication"));
  const IndexPtr second = new_index();
  // The key is the same as the one kept, so only the index can cause this miss.
  EXPECT_FALSE(answers.find(second, "IApplication", "req_1"));
  answers.keep(second, "IPart7", rendered(SplicedAnswers::PLACEHOLDER, "IPart7"));
  // Keeping for the second index must not make its answer visible under the first.
  EXPECT_FALSE(answers.find(first, "IPart7", "req_1"));
  EXPECT_FALSE(answers.find(second, "IApplication", "req_1"));
  EXPECT_TRUE(answers.find(second, "IPart7", "req_1"));
}

TEST(SplicedAnswersTest, AnAnswerNamingThePlaceholderTwiceIsNotKept) {
  SplicedAnswers answers;
  const IndexPtr index = new_index();
  const std::string key(SplicedAnswers::PLACEHOLDER);
  // The placeholder stands here both as request id and as symbol, so there is no single place to
  // split at.
  answers.keep(index, key, rendered(SplicedAnswers::PLACEHOLDER, key));
  EXPECT_FALSE(answers.find(index, key, "req_1"));
  // The opposite case: with no placeholder at all there is nowhere to put an id.
  answers.keep(index, "IApplication", R"({"symbol":"IApplication"})");
  EXPECT_FALSE(answers.find(index, "IApplication", "req_1"));
}

TEST(SplicedAnswersTest, LongKeysAreNotKeptAndOddIdsAreNotSpliced) {
  SplicedAnswers answers;
  const IndexPtr index = new_index();
  // At 1000 characters the key is over the length that is kept; the shorter keys of the other
  // tests are under it.
  const std::string long_key(1000, 'a');
  answers.keep(index, long_key, rendered(SplicedAnswers::PLACEHOLDER, long_key));
  EXPECT_FALSE(answers.find(index, long_key, "req_1"));
  answers.keep(index, "IApplication", rendered(SplicedAnswers::PLACEHOLDER, "IApplication"));
  EXPECT_FALSE(SplicedAnswers::splices("req\"1"));
  // The answer was kept above, so this miss comes from the id: a backslash or a quote would need
  // escaping inside the JSON string.
  EXPECT_FALSE(answers.find(index, "IApplication", "req\\1"));
  // Letters, digits, underscore, dot, colon and hyphen can go into the JSON as they stand.
  EXPECT_TRUE(SplicedAnswers::splices("req_a.b:c-D9"));
}

}  // namespace
}  // namespace serve::api
