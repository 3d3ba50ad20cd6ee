/*
 * Pins the number that ranks an API path, and the choice of the terminal step that part of that
 * number rests on. The tests build paths by hand and compare the result with a written-out sum:
 * 1.0 for beginning at the start type, 0.08 off for length, 0.15 off for a cast, then bonuses for
 * call shape, an interface return, words shared with the task and validated steps. Most
 * comparisons allow 1e-12, because floating point sums depend on the order of addition.
 */
#include "serve/context/path_scoring.h"

#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

PathStep step(std::string from, std::string member, std::string kind, std::string to) {
  PathStep s;
  s.from = std::move(from);
  s.member = std::move(member);
  s.kind = std::move(kind);
  s.to = std::move(to);
  return s;
}

// The target type is repeated inside the member text, so a cast's symbol reads like IView.cast(_,
// 'IDrawingContainer'). `to` is needed twice and is therefore copied, while `from` is moved.
PathStep cast_to(std::string from, std::string to) {
  return step(std::move(from), "cast(_, '" + to + "')", "cast", to);
}

const ValidatedSymbols NONE;
const PathStep DOCUMENTS = step("IApplication", "Documents", "property_get", "IDocuments");

// The result points into the vector passed in, so the tests compare addresses and keep each path
// in a named variable. A cast after Documents is passed over and index 0 wins; with two casts and
// nothing else, index 1 does.
TEST(TerminalStep, IsTheLastNonCastStepElseTheLastStep) {
  EXPECT_EQ(_terminal_step({}), nullptr);
  const std::vector<PathStep> mixed{DOCUMENTS, cast_to("IDocuments", "IZurazaAPIObject")};
  EXPECT_EQ(_terminal_step(mixed), &mixed[0]);
  const std::vector<PathStep> casts{cast_to("IZurazaDocument", "IZurazaDocument3D"), cast_to("IView", "IDrawingContainer")};
  EXPECT_EQ(_terminal_step(casts), &casts[1]);
}

TEST(ScorePath, AddsTheSignalsOfTheOneStepExamples) {
  EXPECT_EQ(_score_path({}, "anything", "IApplication", "read", NONE), 0.0);
  // 1.0 - 0.08 + 0.25 + 0.1, summed in this order.
  EXPECT_EQ(_score_path({DOCUMENTS}, "", "IApplication", "read", NONE), 1.0 - 0.08 + 0.25 + 0.1);
  EXPECT_NEAR(_score_path({DOCUMENTS}, "", "IApplication", "read", NONE), 1.27, 1e-12);
  // Documents is a getter, which earns 0.25 for reading but nothing for creating: 1.27 - 0.25 =
  // 1.02.
  EXPECT_NEAR(_score_path({DOCUMENTS}, "", "IApplication", "create", NONE), 1.02, 1e-12);
  // A path that does not begin at the start gets no entry bonus.
  EXPECT_NEAR(_score_path({DOCUMENTS}, "", "IZurazaDocument", "read", NONE), 0.27, 1e-12);
}

TEST(ScorePath, CallShapeBonusDependsOnIntentAndTerminalKind) {
  struct Case {
    const char* intent;
    const char* kind;
    double bonus;
  };
  const Case cases[] = {
      {"create", "method", 0.3},      {"create", "property_get", 0.0}, {"create", "property_put", 0.0},
      {"read", "property_get", 0.25}, {"query", "property_get", 0.25}, {"read", "method", 0.0},
      {"modify", "method", 0.25},     {"modify", "property_put", 0.25}, {"modify", "property_get", 0.0},
  };
  // The terminal returns a scalar and shares no word with the task, so only
  // entry, length and call shape count.
  for (const auto& c : cases) {
    const auto s = step("IApplication", "Zz", c.kind, "long");
    EXPECT_NEAR(_score_path({s}, "", "IApplication", c.intent, NONE), 1.0 - 0.08 + c.bonus, 1e-12)
        << c.intent << " " << c.kind;
  }
}

TEST(ScorePath, CastsCostAndAllCastPathsEarnOnlyTheInterfaceReturn) {
  const std::vector<PathStep> casts{cast_to("IApplication", "IZurazaAPIObject")};
  // The terminal falls back to the cast itself, whose kind earns no call shape bonus even for a
  // read. What remains is 1.0 - 0.15 - 0.08 + 0.1 = 0.87.
  EXPECT_NEAR(_score_path(casts, "", "IApplication", "read", NONE), 1.0 - 0.15 - 0.08 + 0.1, 1e-12);
}

TEST(ScorePath, CountsEachSharedTokenOnce) {
  // Terminal terms of IApplication.Documents: iapplication, application,
  // documents (the "i" part is filtered).
  const double base = _score_path({DOCUMENTS}, "", "IApplication", "read", NONE);
  // Three mentions in two spellings are one token, so the score rises from 1.27 to 1.32, not to
  // 1.42.
  EXPECT_NEAR(_score_path({DOCUMENTS}, "documents documents Documents", "IApplication", "read", NONE), base + 0.05, 1e-12);
  EXPECT_NEAR(_score_path({DOCUMENTS}, "application documents", "IApplication", "read", NONE), base + 0.10, 1e-12);
}

TEST(ScorePath, EveryValidatedNonCastStepEarnsItsBonus) {
  const std::vector<PathStep> path{step("IApplication", "ActiveDocument", "property_get", "IZurazaDocument"),
                                   cast_to("IZurazaDocument", "IZurazaDocument3D"),
                                   step("IZurazaDocument3D", "TopPart", "property_get", "IPart7")};
  const double plain = _score_path(path, "", "IApplication", "read", NONE);
  // The cast's symbol is in this set too but earns nothing, so only TopPart adds 0.05. The second
  // set names the first and last steps, which shows that the bonus is not limited to the terminal.
  const ValidatedSymbols one{"IZurazaDocument3D.TopPart", "IZurazaDocument.cast(_, 'IZurazaDocument3D')"};
  const ValidatedSymbols two{"IZurazaDocument3D.TopPart", "IApplication.ActiveDocument"};
  EXPECT_NEAR(_score_path(path, "", "IApplication", "read", one), plain + 0.05, 1e-12);
  EXPECT_NEAR(_score_path(path, "", "IApplication", "read", two), plain + 0.10, 1e-12);
}

}  // namespace
}  // namespace serve::graph_search
