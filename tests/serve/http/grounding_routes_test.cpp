// POST /v1/runtime/classify and POST /v1/context.
#include "service_fixture.h"

#include "serve/grounding/failure_cases.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

TEST(GroundingRoutesTest, ClassifiesARunnerResult) {
  ServiceFixture fx;
  auto client = fx.client();
  // The nested braces build JSON objects: this body is {"runner_result": {"status": "pass"}}.
  auto pass = client.post_json("/v1/runtime/classify", {{"runner_result", {{"status", "pass"}}}});
  ASSERT_EQ(pass.status, 200);
  auto body = pass.json();
  EXPECT_EQ(body["ok"], true);
  // A passing run has no failure to classify. The route still answers 200 with a full
  // classification of class "unknown", and the summary says classified is false.
  EXPECT_EQ(body["classification"]["class"], "unknown");
  std::vector<std::string> keys;
  // Iteration follows the order of the fields in the answer, so the comparison below also fixes
  // that order.
  for (const auto& [key, value] : body["classification"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "confidence", "title", "cause", "repair_prompt", "hints"}));
  EXPECT_EQ(body["summary"], (ordered_json{{"classified", false}, {"class", "unknown"}}));

  // Here the error text gives the classifier something to recognise. The extra duration_ms field
  // does not get the body refused.
  auto attribute = client.post_json(
      "/v1/runtime/classify",
      {{"runner_result",
        {{"status", "exec_error"}, {"message", "'IPart7' object has no attribute 'ExtrudeOperation'"}, {"duration_ms", 5}}}});
  EXPECT_EQ(attribute.status, 200);
  EXPECT_EQ(attribute.json()["summary"]["classified"], true);

  // An object without runner_result is invalid input, unlike a result that is merely not
  // recognised.
  EXPECT_EQ(client.post_json("/v1/runtime/classify", ordered_json::object()).status, 422);
}

// Lists the field names in the order in which they stand in the object, so a comparison with a
// fixed list checks order as well as presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(GroundingRoutesTest, EachFailureKindIsClassifiedOverTheRoute) {
  ServiceFixture fx;
  auto client = fx.client();
  // The expected values come from a table of cases kept outside this test, so a case added there
  // is sent over the route as well.
  for (const auto& c : grounding_testing::indexed_failure_cases()) {
    // Names the case in each failure message, which would otherwise not tell which pass of the
    // loop it came from.
    SCOPED_TRACE(c.name);
    auto r = client.post_json("/v1/runtime/classify", {{"runner_result", c.result}});
    ASSERT_EQ(r.status, 200);
    const auto body = r.json();
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"request_id", "ok", "version", "classification", "summary"}));
    EXPECT_EQ(body["ok"], true);
    const auto& cls = body["classification"];
    EXPECT_EQ(cls["class"], c.failure_class);
    // Compares with a tolerance of a few units in the last place, not bit for bit.
    EXPECT_DOUBLE_EQ(cls["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(cls["title"], c.title);
    const auto prompt = cls["repair_prompt"].get<std::string>();
    // Only the first three lines of the prompt are fixed: the opening, the line for this kind of
    // failure and the feedback heading. What follows may vary from case to case.
    EXPECT_EQ(grounding_testing::line_of(prompt, 0), grounding_testing::PROMPT_OPENING);
    EXPECT_EQ(grounding_testing::line_of(prompt, 1), c.kind_line);
    EXPECT_EQ(grounding_testing::line_of(prompt, 2), grounding_testing::PROMPT_FEEDBACK_HEADING);
    EXPECT_EQ(body["summary"], (ordered_json{{"classified", true}, {"class", c.failure_class}}));
  }
}

TEST(GroundingRoutesTest, TheContextRouteTakesTheTaskAlias) {
  ServiceFixture fx;
  auto client = fx.client();
  EXPECT_EQ(client.post_json("/v1/context", ordered_json::object()).status, 422);
  // A k of 51 is refused with 422, while the same field with 3 is accepted below.
  EXPECT_EQ(client.post_json("/v1/context", {{"task", "x"}, {"k", 51}}).status, 422);
  auto r = client.post_json("/v1/context", {{"task", "получи корневую деталь"}, {"k", 3}, {"retrieval_backend", "bm25"}});
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  // The text sent as "task" comes back under "query", so the answer has the same shape whichever
  // name the client used.
  EXPECT_EQ(body["query"], "получи корневую деталь");
  // The request names no start, so this is the default.
  EXPECT_EQ(body["start"], "IApplication");
  // Both fields carry the same content, so a client may read either.
  EXPECT_EQ(body["context"], body["feedback"]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // Only the first five fields have a fixed order here, and the ones after them may change freely.
  // The range needs at least five keys to be valid.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"request_id", "ok", "version", "query", "start"}));
  EXPECT_EQ(fx.service->usage().snapshot()["context"], 1);  // the refused bodies are not counted
}

}  // namespace
}  // namespace serve::api
