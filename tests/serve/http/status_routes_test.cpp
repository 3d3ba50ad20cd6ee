// Health, manifest, administration and key checks of the routes.
#include "serve/http/status_routes.h"

#include "service_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

TEST(StatusRoutesTest, HealthReportsLoadStateCompilerAndUsage) {
  ServiceFixture fx([](ServiceOptions& o) { o.api_key = "k"; });
  auto client = fx.client();
  auto health = client.get("/healthz").json();  // open without a key
  EXPECT_EQ(health["loaded"], true);
  EXPECT_EQ(health["graph_loaded"], true);
  // The counter starts as an empty object, not null, and the health request itself must not add to
  // it.
  EXPECT_EQ(health["usage"], ordered_json::object());
  for (const char* key : {"backend", "available", "message"}) EXPECT_TRUE(health["compiler"].contains(key));

  client.get("/v1/symbol/IApplication", {{"X-API-Key", "k"}});
  client.get("/v1/symbol/IApplication");  // refused: not counted
  client.get("/v1/admin/state");
  // Of the three requests above only the first carried the key. The second lacks it and the third
  // lacks an admin token, so the count stays at one symbol lookup.
  EXPECT_EQ(client.get("/healthz").json()["usage"], (ordered_json{{"symbol", 1}}));
}

TEST(StatusRoutesTest, WithAKeyConfiguredOtherRoutesAnswer401) {
  ServiceFixture fx([](ServiceOptions& o) { o.api_key = "k"; });
  auto client = fx.client();
  for (const char* target : {"/v1/manifest", "/v1/symbol/IApplication", "/v1/gost/report", "/v1/path?to=IPart7"}) {
    // The offered key differs from the configured "k" only in case, so a comparison that ignores
    // case would fail here.
    auto r = client.get(target, {{"X-API-Key", "K"}});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.json()["error"], (ordered_json{{"code", "unauthorized"}, {"message", "invalid or missing X-API-Key"}}));
  }
}

TEST(StatusRoutesTest, AdminRoutesNeedTheAdminTokenAndNothingElseOpensThem) {
  using brevane::net::Headers;
  // `admin_token` and `api_key` are what the service is configured with, `offered` is what the
  // request sends. `what` names the row when a check fails.
  struct Case {
    const char* what;
    std::optional<std::string> admin_token;
    std::optional<std::string> api_key;
    Headers offered;
  };
  // In the second row the configured token is an empty string, which has to count as no token:
  // otherwise the empty header offered with it would match. The rows offering X-API-Key show that
  // a correct client key does not stand in for the admin token.
  const Case refused[] = {
      {"no admin token, nothing offered", std::nullopt, std::nullopt, {}},
      {"no admin token, an empty one offered", "", std::nullopt, {{"X-Admin-Token", ""}}},
      {"no admin token, the key offered", std::nullopt, "k", {{"X-API-Key", "k"}}},
      {"a token, nothing offered", "t", std::nullopt, {}},
      {"a token, the key offered", "t", "k", {{"X-API-Key", "k"}}},
      {"a token, another case offered", "t", std::nullopt, {{"X-Admin-Token", "T"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Each row gets a service of its own, so the exit counter checked below starts from zero every
    // time.
    ServiceFixture fx([&](ServiceOptions& o) {
      o.admin_token = c.admin_token;
      o.api_key = c.api_key;
    });
    auto client = fx.client();
    EXPECT_EQ(client.get("/v1/admin/state", c.offered).status, 401);
    EXPECT_EQ(client.post("/v1/admin/reload_graph", "", "application/json", c.offered).status, 401);
    auto r = client.post("/v1/admin/shutdown", "", "application/json", c.offered);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"]["message"], "invalid or missing X-Admin-Token");
    // The status alone would not show that the shutdown was held back; the counter does.
    EXPECT_EQ(*fx.exits, 0);
  }
  // The token alone opens them, whatever the client key.
  ServiceFixture both([](ServiceOptions& o) {
    o.api_key = "k";
    o.admin_token = "t";
  });
  auto admin = both.client();
  EXPECT_EQ(admin.get("/v1/admin/state", {{"X-Admin-Token", "t"}}).status, 200);
  EXPECT_EQ(admin.post("/v1/admin/shutdown", "", "application/json", {{"X-Admin-Token", "t"}}).status, 200);
  // Exactly one exit was asked for, by the shutdown request and not by the state request before
  // it.
  EXPECT_EQ(*both.exits, 1);
}

TEST(StatusRoutesTest, ManifestServesTheKnowledgeBaseAndItsDrift) {
  ServiceFixture fx;
  auto client = fx.client();
  auto body = client.get("/v1/manifest").json();
  // The expected count is read from the same manifest the service is set up with, so new sample
  // data does not break the test.
  EXPECT_EQ(body["served"]["node_count"], read_manifest(fx.service->options().graph_manifest)["node_count"]);
  EXPECT_EQ(body["type_libs"][0]["library"], "ZurazaAPI7");
  EXPECT_EQ(body["build"]["available"], true);

  testing_support::TempDir dir;
  // The folder exists but the file does not yet, and `dir` is declared first so that it outlives
  // the service that points into it.
  ServiceFixture missing([&](ServiceOptions& o) { o.graph_manifest = dir.path() / "manifest.json"; });
  auto empty = missing.get_without_startup("/v1/manifest").json();
  // A missing manifest is not an error: the four keys stay in the answer with null values, so
  // clients can rely on their presence.
  EXPECT_EQ(empty["served"], (ordered_json{{"node_count", nullptr}, {"edge_count", nullptr}, {"zuraza_root", nullptr},
                                           {"generated_at", nullptr}}));
  EXPECT_EQ(empty["type_libs"], ordered_json::array());
  EXPECT_EQ(empty["build"], (ordered_json{{"available", false}}));  // nothing loaded yet

  // The file appears after the same service has already answered without it, so the next answer
  // shows that the earlier absence was not remembered. The source has no guid, which must come out
  // as null.
  dir.write("manifest.json", R"({"sources": [{"library": "L", "sha256": "s"}]})");
  EXPECT_EQ(missing.get_without_startup("/v1/manifest").json()["type_libs"][0]["guid"], nullptr);
}

TEST(StatusRoutesTest, AdminStateReloadAndShutdown) {
  ServiceFixture fx([](ServiceOptions& o) {
    o.admin_token = "t";
    o.idle_timeout_s = 0;
  });
  auto client = fx.client();
  const brevane::net::Headers token{{"X-Admin-Token", "t"}};
  // The header is left out on purpose, to show that the token configured above is in force before
  // the calls that use it.
  EXPECT_EQ(client.get("/v1/admin/state").status, 401);
  auto state = client.get("/v1/admin/state", token).json();
  EXPECT_EQ(state["uptime"], nullptr);
  // Zero must be reported as the number 0 and not turned into null.
  EXPECT_EQ(state["idle_timeout_s"], 0);
  for (const char* key : {"bin_dir", "bin_exists", "install_root", "interop_candidate", "zuraza_bin_env"}) {
    EXPECT_TRUE(state["zuraza_install"].contains(key)) << key;
  }
  EXPECT_TRUE(state["interop"].contains("interop_found"));

  // Taken before the reload so that the two can be compared: "loaded" would also be true if the
  // old index had simply been kept.
  const auto before = fx.service->graphs().index();
  auto reload = client.post("/v1/admin/reload_graph", "", "application/json", token).json();
  EXPECT_EQ(reload["loaded"], true);
  EXPECT_NE(fx.service->graphs().index(), before);

  EXPECT_EQ(*fx.exits, 0);
  auto bye = client.post("/v1/admin/shutdown", "", "application/json", token);
  // The whole body is compared, so an extra key fails the test. The id in it must be the one sent
  // in the X-Request-ID header.
  EXPECT_EQ(bye.json(), (ordered_json{{"ok", true}, {"version", "v1"}, {"request_id", *bye.headers.get("X-Request-ID")}}));
  EXPECT_EQ(*fx.exits, 1);  // after the answer
  // None of the admin requests above, refused or accepted, may show up in the usage counts.
  EXPECT_EQ(fx.service->usage().snapshot(), ordered_json::object());
}

TEST(StatusRoutesTest, AFailedReloadAnswers503AndKeepsServing) {
  // Starts as false so the first load succeeds. The loader holds a shared pointer by value, so the
  // flag stays valid for as long as the loader does, and it is atomic because the reload may run
  // on another thread.
  auto fail = std::make_shared<std::atomic<bool>>(false);
  ServiceFixture fx([&](ServiceOptions& o) {
    o.admin_token = "t";
    // The original loader has to be copied out before the option is replaced; otherwise the new
    // one would have nothing real to call.
    auto real = o.loaders.graph;
    o.loaders.graph = [real, fail] {
      if (*fail) throw std::runtime_error("edges unreadable");
      return real();
    };
  });
  auto client = fx.client();
  *fail = true;
  auto reload = client.post("/v1/admin/reload_graph", "", "application/json", {{"X-Admin-Token", "t"}});
  EXPECT_EQ(reload.status, 503);
  EXPECT_EQ(reload.json()["error"]["code"], "graph_not_loaded");
  // The graph from the first load must still answer, so a reload may replace it only once the new
  // one is complete.
  EXPECT_EQ(client.get("/v1/path?to=IPart7").json()["status"], "found");
  EXPECT_EQ(client.get("/healthz").json()["graph_loaded"], true);
}

// Started in the background, the service answers /healthz at once with the
// graph not loaded; every other route waits for the load and then answers as
// a service that loaded before serving.
TEST(StatusRoutesTest, ABackgroundStartAnswersHealthAtOnceAndTheRestAsOnceLoaded) {
  using namespace std::chrono_literals;
  // Both promises are declared before the fixture, because its loader and callback use them and
  // they must outlive it.
  std::promise<void> release;
  std::promise<bool> started;
  ServiceFixture fx([&](ServiceOptions& o) {
    // The capture `real` is initialised before the assignment takes place, so it holds the
    // original loader. The future is shared because a plain one cannot be copied along with the
    // lambda.
    o.loaders.index = [real = o.loaders.index, gate = release.get_future().share()] {
      gate.wait();
      return real();
    };
    // A null exception_ptr means success, so the promise receives true when the load worked. A
    // promise takes one value only: a second call would throw.
    o.started_in_background = [&started](std::exception_ptr failure) { started.set_value(!failure); };
  });
  ServiceFixture loaded_first;
  auto client = fx.client();
  const ordered_json health = client.get("/healthz").json();
  EXPECT_EQ(health["loaded"], false);
  EXPECT_EQ(health["graph_loaded"], false);

  // The request id differs from one request to the next, so it is removed before two answers are
  // compared.
  auto without_id = [](brevane::net::Response r) {
    ordered_json body = r.json();
    body.erase("request_id");
    return std::pair(r.status, body);
  };
  const std::vector<std::string> targets{"/v1/symbol/IApplication.ActiveDocument", "/v1/manifest",
                                         "/v1/path?to=IPart7", "/v1/members/IApplication"};
  std::vector<std::future<std::pair<int, ordered_json>>> answers;
  for (const auto& target : targets) {
    // `std::launch::async` forces a thread for each request; a deferred call would not start until
    // get() and the wait below would prove nothing. `target` is copied because the loop variable
    // ends with each turn.
    answers.push_back(std::async(std::launch::async, [&, target] { return without_id(client.get(target)); }));
  }
  // The loader is still held at the gate, so a request that has an answer by now did not wait for
  // the load.
  EXPECT_EQ(answers.front().wait_for(50ms), std::future_status::timeout);
  // This must come before the get() calls below, which would otherwise wait for requests that are
  // stuck behind the gate.
  release.set_value();
  auto reference = loaded_first.client();
  for (std::size_t n = 0; n < targets.size(); ++n) {
    EXPECT_EQ(answers[n].get(), without_id(reference.get(targets[n]))) << targets[n];
  }
  // Waits for the callback itself, so the health check after it cannot run ahead of the end of the
  // start-up.
  EXPECT_TRUE(started.get_future().get());
  EXPECT_EQ(client.get("/healthz").json()["graph_loaded"], true);
}

TEST(StatusRoutesTest, TheApiDescriptionListsEveryRoute) {
  ServiceFixture fx;
  auto client = fx.client();
  auto doc = client.get("/openapi.json").json();
  EXPECT_EQ(doc["info"]["title"], "Calvenor API");
  EXPECT_EQ(doc["info"]["version"], "0.5.0");
  for (const char* path : {"/healthz", "/v1/symbol/{name}", "/v1/gost/{gost_id}", "/v1/verify-code",
                           "/v1/runtime/classify", "/v1/context"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  for (const char* record : {"ContextRequest", "VerifyCodeRequest", "ErrorEnvelope", "RunnerResult", "HealthResponse"}) {
    EXPECT_TRUE(doc["components"]["schemas"].contains(record)) << record;
  }
  EXPECT_TRUE(doc["paths"]["/v1/verify-code"]["post"]["requestBody"]["content"].contains("multipart/form-data"));
}

}  // namespace
}  // namespace serve::api
