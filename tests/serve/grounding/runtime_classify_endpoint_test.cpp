/*
 * Checks the JSON answer built from a runner result: a classification, a short summary and, for
 * attribute errors, extra hints that list the members of the interface. The classifier works on
 * the result first, then the graph index can turn an attribute error into build drift. Member
 * names come from the live runner when it supplies some and from the knowledge base otherwise. The
 * tests share one sample index and one co-implementation table, while those that need a runner
 * create their own.
 */
#include "serve/grounding/runtime_classify_endpoint.h"

#include "fake_runner.h"
#include "failure_cases.h"
#include "sample_kb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::runtime_classify {
namespace {

using grounding_testing::DRIFT_RESULT;
using grounding_testing::FakeRunner;
using grounding_testing::sample_coimpl;
using grounding_testing::sample_index;
using grounding_testing::WRAPPER_RESULT;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const RunnerAccess NO_RUNNER{};

// A null index means the graph is not loaded. The co-implementation table is passed even then, so
// the index alone decides whether hints are enriched.
Json answer(const Json& runner_result, const RunnerAccess& runner = NO_RUNNER, bool graph_loaded = true) {
  return runtime_classify_answer(runner_result, graph_loaded ? &sample_index() : nullptr, runner, &sample_coimpl());
}

std::vector<std::string> hints_of(const Json& a) { return a["classification"]["hints"].get<std::vector<std::string>>(); }

TEST(RuntimeClassifyAnswer, EachFailureKindGetsClassConfidenceTitleAndPrompt) {
  for (const auto& c : grounding_testing::indexed_failure_cases()) {
    SCOPED_TRACE(c.name);
    const Json a = answer(c.result);
    const Json& cls = a["classification"];
    EXPECT_EQ(cls["class"], c.failure_class);
    EXPECT_DOUBLE_EQ(cls["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(cls["title"], c.title);
    // The second line of the prompt names the failure kind, which the answer does not carry as a
    // field of its own.
    EXPECT_EQ(grounding_testing::line_of(cls["repair_prompt"].get<std::string>(), 1), c.kind_line);
    EXPECT_EQ(a["summary"], (Json{{"classified", true}, {"class", c.failure_class}}));
  }
}

TEST(RuntimeClassifyAnswer, KeysComeInTheirFixedOrder) {
  const Json a = answer({{"status", "pass"}});
  std::vector<std::string> keys;
  for (const auto& item : a.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("classification", "summary"));
  keys.clear();
  for (const auto& item : a["classification"].items()) keys.push_back(item.key());
  // This order is not alphabetical, so it holds only while Json keeps keys in insertion order.
  EXPECT_THAT(keys, ElementsAre("class", "confidence", "title", "cause", "repair_prompt", "hints"));
  EXPECT_EQ(a["summary"], (Json{{"classified", false}, {"class", "unknown"}}));
  EXPECT_TRUE(a["classification"]["repair_prompt"].is_null());
}

TEST(RuntimeClassifyAnswer, MissingMemberInTheInstalledBuildWithoutARunner) {
  const Json a = answer(DRIFT_RESULT);
  // The index makes the difference here: without the graph, the same result stays an
  // attribute_error with three hints.
  EXPECT_EQ(a["classification"]["class"], "kb_build_drift");
  const auto hints = hints_of(a);
  ASSERT_EQ(hints.size(), 7u);
  EXPECT_EQ(hints[2], "build_status for 'IPart7.RebuildModel': kb_only");
  // 34 names: 24 shown, the rest counted.
  EXPECT_EQ(hints[6], "(...and 10 more \u2014 call introspect for the full list)");
  // Knowledge-base names: own members by name, then co-implemented siblings.
  EXPECT_THAT(hints[5], StartsWith("KB-known members of IPart7: IPart7.DefaultObject, IPart7.Detail, "
                                   "IPart7.FileName, IPart7.GetGabarit, "));
  EXPECT_THAT(hints[5], HasSubstr(", IPart7.Name, IPart7.Name, "));  // get and put accessors both listed
  EXPECT_THAT(hints[5], HasSubstr("(call introspect for the REAL build members)."));
}

TEST(RuntimeClassifyAnswer, LiveRunnerMembersReplaceTheKnowledgeBase) {
  FakeRunner runner;
  runner.answer(200, R"({"ok": true, "members": [{"name": "Name"}, {"name": "Marking"}]})");
  const Json a = answer(WRAPPER_RESULT, {runner.url() + "/", "tok"});
  // Live names appear without the interface prefix and under a different heading, so a reader can
  // tell them from knowledge-base names.
  EXPECT_EQ(hints_of(a).back(), "Available members on the live IPart7: Name, Marking");
  const auto seen = runner.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"interface": "IPart7"})");
  EXPECT_EQ(seen[0].headers.get("X-Runner-Token"), "tok");
}

TEST(RuntimeClassifyAnswer, UnhelpfulRunnerFallsBackToTheKnowledgeBase) {
  FakeRunner runner;
  const struct {
    int status;
    std::string body;
  } answers[] = {{200, R"({"members": []})"}, {401, "{}"}, {200, "not json"}, {500, R"({"members": [{"name": "X"}]})"}};
  // An empty member list under status 200 is treated like a failure, since it would otherwise hide
  // the names the knowledge base has. The 500 reply shows that a well-formed list is ignored when
  // the status is an error.
  for (const auto& reply : answers) {
    runner.answer(reply.status, reply.body);
    EXPECT_THAT(hints_of(answer(WRAPPER_RESULT, {runner.url(), std::nullopt})),
                Contains(StartsWith("KB-known members of IPart7: IPart7.DefaultObject")))
        << reply.status << " " << reply.body;
  }
  EXPECT_THAT(hints_of(answer(WRAPPER_RESULT, {grounding_testing::refused_url(), "tok"})),
              Contains(StartsWith("KB-known members of IPart7: IPart7.DefaultObject")));
}

TEST(RuntimeClassifyAnswer, NoEnrichmentWithoutTheGraph) {
  FakeRunner runner;
  runner.answer(200, R"({"members": [{"name": "Name"}]})");
  // The runner is ready to answer, so the empty request list below proves that it was not asked.
  const Json a = answer(DRIFT_RESULT, {runner.url(), "tok"}, /*graph_loaded=*/false);
  EXPECT_EQ(a["classification"]["class"], "attribute_error");
  EXPECT_EQ(hints_of(a).size(), 3u);
  EXPECT_TRUE(runner.requests().empty());
}

TEST(RuntimeClassifyAnswer, ErrorTextPrefersTheMessage) {
  // The message names the interface looked up; the classifier reads exec_error first.
  const Json result = {{"status", "exec_error"},
                       {"message", "'IDocuments' object has no attribute 'Foo'"},
                       {"exec_error", "'IPart7' object has no attribute 'Explode'"}};
  EXPECT_EQ(endpoint_error_text(result), "'IDocuments' object has no attribute 'Foo'");
  EXPECT_THAT(hints_of(answer(result)).back(), StartsWith("KB-known members of IPart7: IDocuments.Add, "));
  // Three hints come from the classifier and one is the member list; this list is short enough to
  // need no line counting the rest.
  EXPECT_EQ(hints_of(answer(result)).size(), 4u);
}

TEST(RuntimeClassifyAnswer, UnknownInterfaceGetsAnEmptyKnowledgeBaseList) {
  const Json a = answer({{"status", "exec_error"}, {"exec_error", "'IGhost' object has no attribute 'Boo'"}});
  // An interface the index does not know is no evidence of drift, so the class stays as the
  // classifier set it.
  EXPECT_EQ(a["classification"]["class"], "attribute_error");
  EXPECT_EQ(hints_of(a).size(), 3u);  // an empty member list adds no hint
}

TEST(RuntimeClassifyAnswer, UnknownClassWithARepairPromptCountsAsClassified) {
  const Json a = answer({{"status", "exec_error"}, {"exec_error", "KeyError: 'x'"}});
  // KeyError matches no specific test and ends in the unknown class, yet the fallback still writes
  // a repair prompt. That prompt is what sets classified to true; a passing result has the same
  // class, a null prompt and classified false.
  EXPECT_EQ(a["summary"], (Json{{"classified", true}, {"class", "unknown"}}));
}

}  // namespace
}  // namespace serve::runtime_classify
