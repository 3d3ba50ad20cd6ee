/*
 * Requests are sent through an InProcessClient into whole App objects, and the status, body and
 * headers that come back are compared exactly. The AppTest cases share a SampleApps set, where the
 * ctx app is mounted at /ctx inside the combined app, and its counters and trace show which hooks,
 * middleware and background tasks ran. The AppDefaults cases build small apps of their own to pin
 * the bodies sent when no handler was registered. The last case reads the OpenAPI description
 * straight from an app, without a client.
 */
#include "brevane/net/app/app.h"

#include "brevane/net/app/in_process_client.h"
#include "brevane/net/app/openapi.h"

#include "brevane/net/sample_apps.h"

#include <gtest/gtest.h>

namespace brevane::net {
namespace {

using testing_apps::SampleApps;

// GoogleTest builds a new fixture for each test, so counters and trace start afresh. The client is
// built from apps.combined, so apps must stay declared before it; it is then also destroyed after
// it.
class AppTest : public ::testing::Test {
 protected:
  SampleApps apps;
  InProcessClient client{apps.combined};
};

// Nothing is requested here: building the client in the fixture has already run the hooks. The
// mounted app's own hook count stays at 0.
TEST_F(AppTest, ClientRunsOnlyTheTopLevelStartupHooks) {
  EXPECT_EQ(apps.combined_startups, 1);
  EXPECT_EQ(apps.ctx_startups, 0);
}

// The mount does not shorten the path: the handler sees /ctx/healthz and finds the prefix /ctx in
// root_path. The same route name without the prefix reaches the combined app instead.
TEST_F(AppTest, MountedAppSeesTheFullPathAndItsPrefix) {
  Response r = client.get("/ctx/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"path":"/ctx/healthz","root_path":"/ctx"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(client.get("/healthz").json()["mode"], "combined");
}

// The outer layer sees the request first and the response last, when the status is already known.
// An id sent by the caller is kept rather than replaced, and header names match whatever their
// case.
TEST_F(AppTest, MiddlewareWrapsInAddedOrder) {
  Response r = client.get("/ctx/healthz", {{"x-request-id", "req_given"}});
  EXPECT_EQ(r.headers.get("X-Request-ID"), "req_given");
  EXPECT_EQ(apps.take_trace(),
            (std::vector<std::string>{"outer-in /ctx/healthz", "inner-in", "inner-out", "outer-out 200"}));
}

// The domain error becomes a 409 response inside the middleware, so the outer layer still logs its
// status and adds the id header. With no id in the request, one is minted, and body and header
// must carry the same one.
TEST_F(AppTest, RenderedErrorsPassBackThroughTheMiddleware) {
  Response domain = client.get("/ctx/v1/domain-error");
  EXPECT_EQ(domain.status, 409);
  EXPECT_EQ(domain.body, R"({"error":"runner_busy","request_id":"req_minted"})");
  EXPECT_EQ(domain.headers.get("X-Request-ID"), "req_minted");
  EXPECT_EQ(apps.take_trace().back(), "outer-out 409");
}

// Here the exception unwinds through both layers: the trace stops at inner-in, and the header that
// is otherwise set on the way out is absent. The body is then the one place where the caller finds
// the request id.
TEST_F(AppTest, UnhandledFailureIsAnsweredOutsideTheMiddlewareWithoutItsText) {
  Response r = client.get("/ctx/v1/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal_error","request_id":"req_minted"})");
  EXPECT_FALSE(r.headers.contains("X-Request-ID"));
  EXPECT_EQ(apps.take_trace(), (std::vector<std::string>{"outer-in /ctx/v1/boom", "inner-in"}));

  Response bad = client.get("/ctx/v1/bad-answer");  // answer map without a required field
  EXPECT_EQ(bad.status, 500);
  // The answer must not reveal which field was absent, so the field's name may not appear in the
  // body.
  EXPECT_EQ(bad.body.find("query"), std::string::npos);
}

TEST(AppDefaults, FrameworkBodiesWithoutRegisteredHandlers) {
  App app("plain", "1");
  app.get("/x", [](Request&) -> HandlerResult { throw std::logic_error("hidden"); });
  app.post("/x", [](Request&) -> HandlerResult { return ordered_json::object(); });
  app.get("/busy", [](Request&) -> HandlerResult { throw HandlerError(409, "runner is busy"); });
  app.get("/list", [](Request&) -> HandlerResult { throw HandlerError(422, ordered_json::array({"é"})); });
  app.get("/n", [](Request&) -> HandlerResult { return ordered_json::object(); },
          {.params = {query_param(field("k", types::integer()))}});
  InProcessClient client(app);

  Response boom = client.get("/x");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_EQ(boom.headers.get("content-type"), "text/plain; charset=utf-8");

  Response wrong = client.request("DELETE", "/x");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  // The two /x routes were added separately, yet Allow names the methods of both.
  EXPECT_EQ(wrong.headers.get("allow"), "GET, POST");

  EXPECT_EQ(client.get("/missing").body, R"({"detail":"Not Found"})");
  EXPECT_EQ(client.get("/busy").body, R"({"detail":"runner is busy"})");
  EXPECT_EQ(client.get("/list").body, R"({"detail":["é"]})");
  Response invalid = client.get("/n?k=x");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json()["detail"][0]["loc"], (ordered_json{"query", "k"}));
}

// A handler for HandlerError shapes only what route handlers throw. The 405 and 404 that come from
// routing keep the default detail body, even though this app has a handler registered.
TEST(AppDefaults, HandlerErrorHandlerLeavesTheLayersOwnErrorsToTheDefaults) {
  App app("runner", "1");
  app.add_exception_handler<HandlerError>([](Request&, const HandlerError& e) {
    return json_response({{"ok", false}, {"error", {{"message", e.detail_text()}}}}, e.status());
  });
  app.post("/v1/run", [](Request&) -> HandlerResult { throw HandlerError(401, "invalid or missing X-Runner-Token"); });
  InProcessClient client(app);
  EXPECT_EQ(client.post("/v1/run", "", "text/plain").body,
            R"({"ok":false,"error":{"message":"invalid or missing X-Runner-Token"}})");
  EXPECT_EQ(client.get("/v1/run").body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(client.get("/v1/nothing").body, R"({"detail":"Not Found"})");
}

// Which app failed to match decides the body: below /ctx the mounted app's handlers answer,
// elsewhere the combined app's defaults do. The minted id shows that an unmatched path still
// passes through the middleware.
TEST_F(AppTest, UnknownPathAndWrongMethodInsideTheMountUseItsHandlers) {
  Response missing = client.get("/ctx/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"http","message":"Not Found"})");
  EXPECT_EQ(missing.headers.get("X-Request-ID"), "req_minted");
  EXPECT_EQ(client.post("/ctx/v1/search", "", "text/plain").body,
            R"({"error":"http","message":"Method Not Allowed"})");
  EXPECT_EQ(client.get("/elsewhere").body, R"({"detail":"Not Found"})");
}

TEST_F(AppTest, ParametersAreValidatedTogetherBeforeTheHandler) {
  // One request covers several conversions: %20 becomes a space, "on" becomes true, k falls back
  // to 8, and the header is found despite its case but reported under its declared spelling.
  Response ok = client.get("/ctx/v1/search?q=active%20document&verify=on", {{"X-Api-Key", "k1"}});
  EXPECT_EQ(ok.body, R"({"q":"active document","k":8,"verify":true,"X-API-Key":"k1"})");

  // All three faults come back in one answer, in declaration order: q is absent, k=0 is refused
  // although it is an integer, and "maybe" is no boolean.
  Response bad = client.get("/ctx/v1/search?k=0&verify=maybe");
  ASSERT_EQ(bad.status, 422);
  ordered_json data = bad.json()["data"];
  ASSERT_EQ(data.size(), 3u) << data.dump();
  EXPECT_EQ(data[0], (ordered_json{{"type", "missing"}, {"loc", {"query", "q"}}, {"msg", "Field required"}, {"input", nullptr}}));
  EXPECT_EQ(data[1]["loc"], (ordered_json{"query", "k"}));
  EXPECT_EQ(data[2]["type"], "bool_parsing");
}

TEST_F(AppTest, BodyRecordAndAnswerRecord) {
  // The value is sent as "task" and comes back as "query", so the record accepts both names. When
  // neither is given, as in the "{}" case below, the error names "query".
  Response ok = client.post_json("/ctx/v1/context", {{"task", "extrude"}});
  EXPECT_EQ(ok.body, R"({"request_id":"r","ok":true,"query":"extrude","timing":1})");

  struct Case {
    std::string body;
    std::string type;
    ordered_json loc;
  };
  // For json_invalid the second part of loc is a byte offset. The text {"task": with its trailing
  // space is 9 bytes long, so 9 is its end. Nesting stops at 256 levels: with brackets alone the
  // 257th is at offset 256, while after {"a": the object takes one level and the bracket at 5 +
  // 255 = 260 is too deep. 1e400 does not fit a double and is reported at offset 0.
  for (const Case& c : {Case{"", "missing", {"body"}}, Case{"{\"task\": ", "json_invalid", {"body", 9}},
                        Case{"[1]", "model_attributes_type", {"body"}}, Case{"{}", "missing", {"body", "query"}},
                        Case{"{\"query\": 1e400}", "json_invalid", {"body", 0}},
                        Case{std::string(300, '[') + std::string(300, ']'), "json_invalid", {"body", 256}},
                        Case{"{\"a\":" + std::string(900, '[') + "1", "json_invalid", {"body", 260}}}) {
    Response r = client.post("/ctx/v1/context", c.body, "application/json");
    ASSERT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.json()["data"][0]["type"], c.type) << r.body;
    EXPECT_EQ(r.json()["data"][0]["loc"], c.loc) << r.body;
  }
}

TEST_F(AppTest, ValidationErrorsEchoABoundedPrefixOfTheInput) {
  // ordered_json keeps k ahead of the long pad, so k survives when the echoed input is cut.
  ordered_json body = {{"k", 1}, {"pad", std::string(900, 'x')}};
  Response r = client.post_json("/ctx/v1/context", body);
  ASSERT_EQ(r.status, 422);
  EXPECT_LE(r.json()["data"][0]["input"].dump().size(), 520u);
  EXPECT_EQ(r.json()["data"][0]["input"]["k"], 1);
  // Of the 900 digits 510 are echoed, which makes 512 characters with the quotes.
  Response text = client.post_json("/ctx/v1/context", {{"query", "q"}, {"k", std::string(900, '9')}});
  ASSERT_EQ(text.status, 422);
  EXPECT_EQ(text.json()["data"][0]["input"], std::string(510, '9'));
}

// The last slash belongs to the value, not to the routing, and the percent escapes are decoded to
// UTF-8.
TEST_F(AppTest, PathRestParameterKeepsSlashes) {
  EXPECT_EQ(client.get("/ctx/v1/gost/%D0%93%D0%9E%D0%A1%D0%A2%20R%2050/2.1").json()["gost_id"], "ГОСТ R 50/2.1");
}

// The count is read straight after the call with no waiting, so the client must finish background
// work before it returns.
TEST_F(AppTest, BackgroundTasksRunBeforeTheInProcessCallReturns) {
  EXPECT_EQ(client.post("/ctx/v1/shutdown", "", "text/plain").status, 200);
  EXPECT_EQ(apps.background_runs, 1);
}

// The constructor runs the hooks and lets their exception out, so no client exists for an app that
// failed to start.
TEST(AppStartup, FailingHookFailsTheClient) {
  App app("x", "1");
  app.add_startup_hook([] { throw std::runtime_error("graph not loaded"); });
  EXPECT_THROW(InProcessClient{app}, std::runtime_error);
}

TEST(OpenApi, DescribesRoutesParametersAndRecords) {
  SampleApps apps;
  // The description is made from ctx itself, so its paths lack the /ctx prefix. Parameters are
  // checked by index and must keep their declared order: q, k, verify, then the header.
  ordered_json doc = openapi_description(apps.ctx);
  EXPECT_EQ(doc["info"], (ordered_json{{"title", "ctx"}, {"version", "1.0"}}));
  const ordered_json& search = doc["paths"]["/v1/search"]["get"];
  EXPECT_EQ(search["operationId"], "search");
  EXPECT_EQ(search["parameters"][0]["name"], "q");
  EXPECT_EQ(search["parameters"][0]["required"], true);
  EXPECT_EQ(search["parameters"][1]["schema"]["default"], 8);
  EXPECT_EQ(search["parameters"][3]["in"], "header");
  const ordered_json& context = doc["paths"]["/v1/context"]["post"];
  EXPECT_EQ(context["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EchoRequest");
  EXPECT_EQ(context["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EchoResponse");
  EXPECT_TRUE(doc["components"]["schemas"].contains("EchoResponse"));
  EXPECT_EQ(doc["paths"]["/v1/gost/{gost_id}"]["get"]["parameters"][0]["in"], "path");
}

}  // namespace
}  // namespace brevane::net
