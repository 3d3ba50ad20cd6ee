/*
 * Pins the similarity score for names, and the ranked search built on it, to the results of
 * Python's difflib. A SequenceMatcher is made for one query and then scores any number of
 * candidates; close_matches scores a whole CandidateList, keeps the ratios that reach the cutoff
 * and returns the best first. The ratio is 2*M/T, where M counts matched characters and T is the
 * length of both texts together. Ratios are compared exactly, so a different choice among equally
 * long matches can fail a test.
 */
#include "serve/index/nearest.h"

#include "brevane/text/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace serve::verify {
namespace {

using brevane::text::to_code_points;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

CandidateList candidates(std::initializer_list<const char*> names) {
  CandidateList list;
  for (const char* name : names) list.add(name);
  return list;
}

struct RatioCase {
  std::string candidate;
  std::string query;
  double ratio;
  // Upper bound on the ratio that counts shared characters whatever their order.
  double quick;
  // Looser bound from the lengths alone, twice the shorter over the sum: 26/27 for lengths 13 and
  // 14.
  double real_quick;
};

// Expected values from Python's difflib.SequenceMatcher(None, candidate, query).
TEST(SequenceMatcherTest, RatiosEqualDifflib) {
  // GetParamValue and SetParamValues share "etParamValue", 12 characters of 13 and 14, hence
  // 24/27. qwertyuiop against its reverse shows how far the bounds can lie above the ratio: all
  // ten characters are shared (1.0) but only one matches in order (0.1). The Cyrillic row counts
  // code points, not bytes: 5 matched out of 8 and 6 gives 10/14. Two empty texts count as equal.
  const RatioCase cases[] = {
      {"IApplication", "iapplication", 0.8333333333333334, 0.8333333333333334, 1.0},
      {"IZurazaDocument3D", "IZurazaDocument", 0.9375, 0.9375, 0.9375},
      {"abcd", "abxy", 0.5, 0.5, 1.0},
      {"abcde", "abxyz", 0.4, 0.4, 1.0},
      {"", "", 1.0, 1.0, 1.0},
      {"abc", "", 0.0, 0.0, 0.0},
      {"GetParamValue", "SetParamValues", 0.8888888888888888, 0.8888888888888888, 0.9629629629629629},
      {"aaabbbaaa", "ababab", 0.5333333333333333, 0.8, 0.8},
      {"xabcabcx", "abcxabc", 0.5333333333333333, 0.9333333333333333, 0.9333333333333333},
      {"Деталь3D", "деталь", 0.7142857142857143, 0.7142857142857143, 0.8571428571428571},
      {"banana", "ananas", 0.8333333333333334, 0.8333333333333334, 1.0},
      {"qwertyuiop", "poiuytrewq", 0.1, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " vs " + c.query);
    // The query is fixed here and the candidate changes with each call. The roles must not be
    // swapped, since difflib's ratio can depend on the order of its arguments.
    SequenceMatcher matcher(to_code_points(c.query));
    const auto points = to_code_points(c.candidate);
    EXPECT_EQ(matcher.ratio(points), c.ratio);
    EXPECT_EQ(matcher.quick_ratio(points), c.quick);
    EXPECT_EQ(matcher.real_quick_ratio(points.size()), c.real_quick);
    EXPECT_EQ(similarity_ratio(c.candidate, c.query), c.ratio);
  }
}

// Queries of 200+ code points: characters occurring more than len/100 + 1
// times start no run but may extend one, as in difflib with autojunk on.
TEST(SequenceMatcherTest, LongQueriesApplyThePopularCharacterRule) {
  // Both this text and the next have 201 characters, so the limit is 201/100 + 1 = 3. The letters
  // a and b occur 100 times each and are popular; c occurs once and is not.
  const std::string ab_then_c = repeat("ab", 100) + "c";
  const std::string c_then_ab = "c" + repeat("ab", 100);
  const std::string xy_as_xy = "xy" + repeat("a", 198) + "xy";
  // "cab" matches whole because c starts the run and a and b extend it: 6/204. Among equal runs
  // the earliest wins: "aaxy" takes the xy at the start of the query, where no a precedes it, and
  // scores 4/206; at the end it would reach 8/206. The quick values are zero because this test
  // does not look at them.
  const RatioCase cases[] = {
      {"ab", ab_then_c, 0.019704433497536946, 0, 0},  // extended from an empty match at the start
      {"ab", c_then_ab, 0.0, 0, 0},                   // without the rule it would be 4/203
      {"cab", c_then_ab, 0.029411764705882353, 0, 0},
      {"aaxy", xy_as_xy, 0.019417475728155338, 0, 0},
      {"ccabc", ab_then_c, 0.009708737864077669, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(similarity_ratio(c.candidate, c.query), c.ratio);
  }
}

// The first candidate is scored again after a longer one and an empty one, so anything a call left
// behind in the matcher could show up as a changed ratio.
TEST(SequenceMatcherTest, OneMatcherServesManyCandidatesAlike) {
  SequenceMatcher matcher(to_code_points("SetParamValues"));
  const double first = matcher.ratio(to_code_points("GetParamValue"));
  matcher.ratio(to_code_points("ParamValuesParam"));
  matcher.ratio(to_code_points(""));
  EXPECT_EQ(matcher.ratio(to_code_points("GetParamValue")), first);
}

TEST(CloseMatchesTest, OrdersByRatioThenGreaterTextFirst) {
  const auto names = candidates({"IZurazaDocument2D", "IPart7", "IZurazaDoc", "IZurazaDocument3D"});
  // The 3D and 2D names tie at 30/32, and the greater text goes first although 2D was added
  // earlier. IZurazaDoc follows with 20/25, and IPart7 stays below the cutoff.
  EXPECT_THAT(close_matches("IZurazaDocument", names, 5, 0.5),
              ElementsAre("IZurazaDocument3D", "IZurazaDocument2D", "IZurazaDoc"));
  EXPECT_THAT(close_matches("IZurazaDocument", names, 2, 0.5), ElementsAre("IZurazaDocument3D", "IZurazaDocument2D"));
}

// Names all in ASCII are matched on their bytes, the others on their code
// points; in one list both rank as difflib ranks them.
TEST(CloseMatchesTest, AsciiAndOtherNamesRankTogether) {
  const auto names = candidates({"IDetail", "Деталь3D", "IДеталь", "Detail", "Деталь", "ДетальX"});
  // IДеталь and ДетальX tie at 12/13; Д sorts above I, so ДетальX comes first.
  EXPECT_THAT(close_matches("Деталь", names, 5, 0.4), ElementsAre("Деталь", "ДетальX", "IДеталь", "Деталь3D"));
  EXPECT_THAT(close_matches("IDetal", names, 5, 0.4), ElementsAre("IDetail", "Detail"));
  EXPECT_THAT(close_matches("IДетали", names, 5, 0.4), ElementsAre("IДеталь", "Деталь", "ДетальX", "Деталь3D"));
}

// Candidates that cannot enter the top n are skipped early; that must never
// change which names come back.
TEST(CloseMatchesTest, SmallerCountsGivePrefixesOfTheFullRanking) {
  const auto names = candidates({"ISketch", "ISketchCollection", "ISketchCollection2", "IEdgeCollection", "ISketchEx",
                                 "ISketchCollectionEx", "IFaceCollection", "ICollection", "ISketchPoint", "IEdge",
                                 "ISketchDefinition", "IDrawingCollection", "ISheetCollection", "IKetchup"});
  for (const char* query : {"ISketchColection", "ISketc", "IEdgeCol", "Collection", "IZuraza"}) {
    // Asking for as many results as there are names means the count cuts nothing off, which makes
    // this the reference for every smaller n.
    const auto full = close_matches(query, names, names.size(), 0.4);
    // Starts at 1 because a count of zero throws; a query without matches runs no pass at all.
    for (std::size_t n = 1; n <= full.size(); ++n)
      EXPECT_EQ(close_matches(query, names, n, 0.4), std::vector<std::string>(full.begin(), full.begin() + n)) << query;
  }
  // Keeps the comparison above from passing on empty lists alone, and shows that a count far
  // beyond the number of names is accepted.
  EXPECT_THAT(close_matches("ISketchColection", names, 1000000, 0.4), ::testing::SizeIs(::testing::Gt(3u)));
}

TEST(CloseMatchesTest, CutoffIsInclusiveAndCaseSensitive) {
  // Only "ab" is shared, so the ratio is 4/8, exactly the cutoff, and the name is kept.
  EXPECT_THAT(close_matches("abxy", candidates({"abcd"}), 5, 0.5), ElementsAre("abcd"));
  EXPECT_THAT(close_matches("abxy", candidates({"abcd"}), 5, 0.51), IsEmpty());
  // 4/10 has to equal the literal 0.4 as a double, so the comparison leaves no room for a rounding
  // difference.
  EXPECT_THAT(close_matches("abxyz", candidates({"abcde"}), 5, 0.4), ElementsAre("abcde"));
  EXPECT_THAT(close_matches("ABCD", candidates({"abcd"}), 5, 0.5), IsEmpty());
}

TEST(CloseMatchesTest, EmptyCandidatesAndBadArguments) {
  EXPECT_THAT(close_matches("x", CandidateList{}, 5, 0.5), IsEmpty());
  // A count of zero and a cutoff above 1 both throw, even with a candidate that equals the query.
  EXPECT_THROW(close_matches("x", candidates({"x"}), 0, 0.5), std::invalid_argument);
  EXPECT_THROW(close_matches("x", candidates({"x"}), 1, 1.5), std::invalid_argument);
}

}  // namespace
}  // namespace serve::verify
