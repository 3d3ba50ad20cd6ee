// The request pipeline: ids, body limit, error envelopes, event lines and
// the loopback guard, driven in process.
#include "service_fixture.h"

#include <gtest/gtest.h>


namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

// A minted id is the prefix, an underscore and 24 lowercase hex digits, hence the +25: "req" gives
// 28 characters and "sess" gives 29. The digit search starts just past the underscore, and
// uppercase hex fails it.
bool is_minted(const std::string& id, const std::string& prefix) {
  if (id.rfind(prefix + "_", 0) != 0 || id.size() != prefix.size() + 25) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size() + 1) == std::string::npos;
}

// The first request sends no ids, so both must be minted. The second supplies its own, and those
// must come back instead, even on a 404.
TEST(PipelineTest, MintsIdsAndEchoesThemInHeadersAndBody) {
  ServiceFixture fx;
  auto client = fx.client();
  auto r = client.get("/v1/symbol/IApplication");
  const std::string rid = *r.headers.get("X-Request-ID");
  EXPECT_TRUE(is_minted(rid, "req")) << rid;
  EXPECT_TRUE(is_minted(*r.headers.get("X-Session-ID"), "sess"));
  EXPECT_EQ(r.json()["request_id"], rid);

  // Supplied ids are cleaned before they are echoed: the spaces and angle brackets of " my id<1> "
  // are dropped, leaving "myid1", while the hyphen in "s-1" survives. Header and body must carry
  // the same cleaned value.
  auto supplied = client.get("/v1/nowhere", {{"X-Request-ID", " my id<1> "}, {"X-Session-ID", "s-1"}});
  EXPECT_EQ(*supplied.headers.get("X-Request-ID"), "myid1");
  EXPECT_EQ(*supplied.headers.get("X-Session-ID"), "s-1");
  EXPECT_EQ(supplied.json()["request_id"], "myid1");
}

TEST(PipelineTest, EveryRequestWritesOneEventLineInTheFixedKeyOrder) {
  ServiceFixture fx;
  auto client = fx.client();
  client.get("/v1/symbol/IApplication", {{"X-Request-ID", "r1"}, {"X-Session-ID", "s1"}});
  client.get("/v1/nowhere");
  const auto events = fx.events();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were written. The plain json type would sort
  // them and hide a change of order.
  for (const auto& [key, value] : events[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "service", "endpoint", "request_id", "session_id", "job_id",
                                            "task_id", "status", "duration_ms", "auth_required", "backend",
                                            "error_code", "code_sha256", "summary"}));
  EXPECT_EQ(events[0]["service"], "hosted");
  EXPECT_EQ(events[0]["endpoint"], "/v1/symbol/IApplication");
  EXPECT_EQ(events[0]["request_id"], "r1");
  EXPECT_EQ(events[0]["status"], "ok");
  // A success still writes the key, with null as its value, so readers of the log find the same
  // keys on each line.
  EXPECT_EQ(events[0]["error_code"], nullptr);
  EXPECT_EQ(events[1]["status"], "error");
  EXPECT_EQ(events[1]["error_code"], "not_found");
}

TEST(PipelineTest, RoutingErrorsBecomeEnvelopes) {
  ServiceFixture fx;
  auto client = fx.client();
  auto missing = client.get("/v1/nowhere");
  EXPECT_EQ(missing.status, 404);
  // The whole error object is compared, so an extra key would fail the test too.
  EXPECT_EQ(missing.json()["error"], (ordered_json{{"code", "not_found"}, {"message", "Not Found"}}));

  auto wrong_method = client.post("/v1/search", "", "application/json");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.json()["error"]["code"], "invalid_request");
  EXPECT_EQ(wrong_method.json()["error"]["message"], "Method Not Allowed");

  // k=0 lies below the accepted range. Validation failures are listed in data, each with a loc
  // that names the place and the parameter, here query and k. The array check comes first because
  // data[0] is read next.
  auto invalid = client.get("/v1/search?q=x&k=0");
  EXPECT_EQ(invalid.status, 422);
  const auto body = invalid.json();
  EXPECT_EQ(body["error"]["message"], "request validation failed");
  ASSERT_TRUE(body["data"].is_array());
  EXPECT_EQ(body["data"][0]["loc"], (ordered_json{"query", "k"}));
  EXPECT_EQ(body["version"], "v1");
  EXPECT_EQ(body["summary"], ordered_json::object());
}

TEST(PipelineTest, ADeclaredBodyOverTheLimitIsRefusedBeforeAnyRoute) {
  ServiceFixture fx([](ServiceOptions& o) {
    o.max_body_bytes = 10;
    o.api_key = "k";
  });
  auto client = fx.client();
  // The right key is sent, so the 413 can only come from the body length.
  auto at_limit = client.request("POST", "/v1/verify", {{"X-API-Key", "k"}, {"content-type", "application/json"}},
                                 R"({"symbols":[]})");  // 15 bytes, over the limit
  EXPECT_EQ(at_limit.status, 413);
  const auto body = at_limit.json();
  EXPECT_EQ(body["error"], (ordered_json{{"code", "payload_too_large"}, {"message", "request body exceeds 10 bytes"}}));
  EXPECT_TRUE(at_limit.headers.get("X-Request-ID"));
  // Refused without the key too, and without an event line.
  EXPECT_EQ(client.request("POST", "/v1/verify", {{"content-length", "11"}}, "").status, 413);
  EXPECT_TRUE(fx.events().empty());
  // A declared length at the limit passes the guard.
  auto ten = client.request("POST", "/v1/verify", {{"X-API-Key", "k"}, {"content-type", "application/json"}},
                            "0123456789");
  // Ten bytes equal the limit, so the request goes on to body parsing. "0123456789" is not valid
  // JSON because of its leading zero, which makes the answer 422 instead of 413.
  EXPECT_EQ(ten.status, 422);
}

TEST(PipelineTest, UnhandledFailuresAnswer500WithoutIdsOrEventLine) {
  testing_support::TempDir dir;
  const auto manifest = dir.write("manifest.json", "[1, 2]");  // not an object
  // Capturing the local path by reference is fine here: the fixture calls the lambda inside its
  // constructor and does not keep it.
  ServiceFixture broken([&](ServiceOptions& o) { o.graph_manifest = manifest; });
  auto client = broken.client();
  auto r = client.get("/v1/manifest");
  EXPECT_EQ(r.status, 500);
  const auto body = r.json();
  EXPECT_EQ(body["error"], (ordered_json{{"code", "internal_error"}, {"message", "internal error"}}));
  // The body still has a request_id string although the response headers do not carry one, so a
  // client can only read the id from the envelope in this case.
  EXPECT_TRUE(body["request_id"].is_string());
  EXPECT_FALSE(r.headers.get("X-Request-ID"));
  EXPECT_TRUE(broken.events().empty());
}

TEST(PipelineTest, BoundToLoopbackForeignHostsAndOriginsAreRefused) {
  ServiceFixture fx([](ServiceOptions& o) { o.loopback_only = true; });
  auto client = fx.client();
  EXPECT_EQ(client.get("/healthz", {{"Host", "127.0.0.1:8000"}}).status, 200);
  // The port plays no part in the comparison: Host may carry one or not, and an Origin on another
  // local port is accepted.
  EXPECT_EQ(client.get("/healthz", {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}}).status, 200);
  // The first case has a foreign Host and no Origin, the second a loopback Host with a foreign
  // Origin. Either header alone is enough for a refusal.
  for (const brevane::net::Headers& headers :
       {brevane::net::Headers{{"Host", "attacker.example"}},
        brevane::net::Headers{{"Host", "127.0.0.1"}, {"Origin", "https://attacker.example"}}}) {
    auto r = client.get("/v1/symbol/IApplication", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"]["code"], "invalid_request");
    EXPECT_TRUE(r.headers.get("X-Request-ID"));
  }
  // Unlike a body over the limit, a refusal by this guard does leave an event line.
  EXPECT_EQ(fx.events().back()["status"], "error");
}

}  // namespace
}  // namespace serve::api
