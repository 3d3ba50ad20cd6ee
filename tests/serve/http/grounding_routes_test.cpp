// POST /v1/runtime/classify and POST /v1/context.
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

TEST(GroundingRoutesTest, ClassifiesARunnerResult) {
  ServiceFixture fx;
  auto client = fx.client();
  auto pass = client.post_json("/v1/runtime/classify", {{"runner_result", {{"status", "pass"}}}});
  ASSERT_EQ(pass.status, 200);
  auto body = pass.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["classification"]["class"], "unknown");
  std::vector<std::string> keys;
  for (const auto& [key, value] : body["classification"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "confidence", "title", "cause", "repair_prompt", "hints"}));
  EXPECT_EQ(body["summary"], (ordered_json{{"classified", false}, {"class", "unknown"}}));

  auto attribute = client.post_json(
      "/v1/runtime/classify",
      {{"runner_result",
        {{"status", "exec_error"}, {"message", "'IPart7' object has no attribute 'ExtrudeOperation'"}, {"duration_ms", 5}}}});
  EXPECT_EQ(attribute.status, 200);
  EXPECT_EQ(attribute.json()["summary"]["classified"], true);

  EXPECT_EQ(client.post_json("/v1/runtime/classify", ordered_json::object()).status, 422);
}

TEST(GroundingRoutesTest, TheContextRouteTakesTheTaskAlias) {
  ServiceFixture fx;
  auto client = fx.client();
  EXPECT_EQ(client.post_json("/v1/context", ordered_json::object()).status, 422);
  EXPECT_EQ(client.post_json("/v1/context", {{"task", "x"}, {"k", 51}}).status, 422);
  auto r = client.post_json("/v1/context", {{"task", "получи корневую деталь"}, {"k", 3}, {"retrieval_backend", "bm25"}});
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  EXPECT_EQ(body["query"], "получи корневую деталь");
  EXPECT_EQ(body["start"], "IApplication");
  EXPECT_EQ(body["context"], body["feedback"]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"request_id", "ok", "version", "query", "start"}));
  EXPECT_EQ(fx.service->usage().snapshot()["context"], 1);  // the refused bodies are not counted
}

}  // namespace
}  // namespace serve::api
