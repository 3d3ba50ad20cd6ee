// The published description: credentials, refusals, servers and examples
// that pass their own schemas, and the recommended rules of an independent
// OpenAPI linter.
#include "serve/http/api_description.h"

#include "brevane/process/process_manager.h"
#include "serve/http/api_records.h"
#include "launched_service.h"
#include "service_fixture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace serve::api {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using testing::ServiceFixture;

// Checks the published OpenAPI descriptions at three levels. A short-lived fixture supplies one
// service's document for structural checks, the request records validate their own examples
// without a server, and a launched combined server supplies three documents for wording checks and
// an external linter. The linter helpers run last and fetch their tool on demand, so when it
// cannot be installed only the lint step is skipped. The document is returned by value and
// outlives the fixture it came from.
ordered_json published() {
  ServiceFixture fx;
  return fx.client().get("/openapi.json").json();
}

TEST(ApiDescriptionTest, DeclaresCredentialsRefusalsAndServer) {
  // The document is const, and nlohmann's operator[] on a const object requires the key to exist,
  // so the paths below must be spelled just as they are published.
  const ordered_json doc = published();
  EXPECT_EQ(doc["servers"][0]["url"], "/");  // served at the origin, not below a mount
  const auto& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes["APIKeyHeader"]["name"], "X-API-Key");
  EXPECT_EQ(schemes["AdminTokenHeader"]["name"], "X-Admin-Token");
  // Walking the document instead of a fixed list means a new route is checked without editing this
  // test. The 403 is required even of the open routes, because a foreign Host or Origin is refused
  // there too.
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, op] : operations.items()) {
      SCOPED_TRACE(method + " " + path);
      EXPECT_TRUE(op["responses"].contains("403"));
      // These two paths must have an empty security list and no 401, and the others need both. A
      // further open route has to be added to this condition.
      const bool open = path == "/healthz" || path == "/openapi.json";
      EXPECT_EQ(op["security"].empty(), open);
      EXPECT_EQ(op["responses"].contains("401"), !open);
      if (method == "post") { EXPECT_TRUE(op["responses"].contains("413")); }
    }
  }
  const auto& admin = doc["paths"]["/v1/admin/shutdown"]["post"]["security"];
  // Entries of an OpenAPI security array are alternatives, so comparing the whole array also
  // rejects a second entry that would let another header in.
  EXPECT_EQ(admin, ordered_json::parse(R"([{"AdminTokenHeader": []}])"));  // never open, the key does not do
  EXPECT_TRUE(doc["paths"]["/v1/search"]["get"]["responses"].contains("422"));
  EXPECT_FALSE(doc["paths"]["/v1/symbol/{name}"]["get"]["responses"].contains("422"));  // a path text cannot fail
  EXPECT_TRUE(doc["paths"]["/v1/gost/{gost_id}"]["get"]["responses"].contains("404"));
  EXPECT_TRUE(doc["paths"]["/v1/verify-code"]["post"]["responses"].contains("400"));
  for (const char* lookup : {"/v1/members/{owner}", "/v1/coclass/{name}", "/v1/enum/{name}", "/v1/app_const/{name}"}) {
    const auto& not_found = doc["paths"][lookup]["get"]["responses"]["404"];
    // The default of value() turns a missing description into an empty text, so the check fails
    // with the route's name instead of throwing.
    EXPECT_NE(not_found.value("description", "").find("the name is empty or holds a '/'"), std::string::npos) << lookup;
    EXPECT_EQ(not_found["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ErrorEnvelope");
  }
}

// Works on the records directly: each builds its schema, and the examples in that schema go back
// through the same record's validate(), so a changed field rule shows up here when an example was
// not updated with it.
TEST(ApiDescriptionTest, SchemaExamplesPassTheirOwnRecords) {
  for (const Record* record : {&CONTEXT_REQUEST, &VERIFY_CODE_REQUEST, &RUNTIME_CLASSIFY_REQUEST}) {
    const ordered_json schema = record->schema("#/components/schemas/");
    // Without this a record that lost its examples would pass, since the loop below would have
    // nothing to check.
    ASSERT_FALSE(schema["examples"].empty()) << record->name();
    for (const auto& example : schema["examples"]) {
      // validate() reports through this array, so it starts empty for each example and one
      // example's errors are not blamed on the next. The "body" argument is the start of the
      // location given in an error.
      ordered_json errors = ordered_json::array();
      record->validate(example, {"body"}, errors);
      EXPECT_TRUE(errors.empty()) << record->name() << ": " << errors.dump();
      // Every key of the example is a declared property, not only an accepted alias.
      for (const auto& [key, value] : example.items()) EXPECT_TRUE(schema["properties"].contains(key)) << key;
    }
  }
}

// The linter comes from the npm registry into the build folder on first use.
std::optional<fs::path> linter(std::string& why_not) {
  // npm places executables under node_modules/.bin of its prefix, which is where the path below
  // comes from. A binary already there is used as it is, so changing the version in the install
  // command takes effect only once this folder is removed.
  const fs::path prefix = fs::path(BREVANE_TEST_APP_DIR) / "node_tools";
  const fs::path bin = prefix / "node_modules" / ".bin" / "redocly";
  if (fs::exists(bin)) return bin;
  try {
    pm::RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::minutes(4);
    auto done = pm::run_hidden({"npm", "install", "--prefix", prefix.string(), "--no-audit", "--no-fund",
                                "@redocly/cli@2.83.0"},
                               options);
    // Both failure routes, a non-zero exit and an exception from the launch, leave their text in
    // why_not for the skip message. It is cut to 500 bytes.
    if (done.returncode != 0) why_not = done.stderr_text.substr(0, 500);
  } catch (const std::exception& e) {
    why_not = e.what();
  }
  // The presence of the binary decides, not npm's exit code, so why_not may hold text even when a
  // path is returned.
  if (fs::exists(bin)) return bin;
  return std::nullopt;
}

// The report of the linter's recommended rules on `doc`, and whether it passed.
std::pair<bool, std::string> lint(const fs::path& redocly, const ordered_json& doc) {
  // The directory must live until the linter has finished, as the file it reads is inside.
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "openapi.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the linter opens it.
  std::ofstream(file) << doc.dump();
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::minutes(2);
  const auto done = pm::run_hidden({redocly.string(), "lint", "--extends", "recommended", file.string()}, options);
  // Both streams are joined because the caller searches the report for rule names, whichever
  // stream they were printed on.
  return {done.returncode == 0, done.stdout_text + done.stderr_text};
}

// The three descriptions the real combined server publishes: the context
// service's and the runner's under their mounts, and its own.
TEST(ApiDescriptionTest, EveryPublishedDescriptionNamesItsMountAndPassesTheLinter) {
  // Port 0 lets the system pick a free port, so the base URL is known only after the wait below.
  testing::LaunchedService server({.args = {"combined", "--port", "0"}, .entry = "combined", .with_runtime_link = true});
  const std::string base = server.wait_for_url();
  brevane::net::HttpClient http;
  const ordered_json context = http.get(base + "/ctx/openapi.json").json();
  const ordered_json runner = http.get(base + "/run/openapi.json").json();
  const ordered_json combined = http.get(base + "/openapi.json").json();
  EXPECT_EQ(context["servers"][0]["url"], "/ctx");
  EXPECT_EQ(runner["servers"][0]["url"], "/run");
  EXPECT_EQ(combined["servers"][0]["url"], "/");
  // A client that joins the server URL and a path reaches the route.
  EXPECT_EQ(http.get(base + "/ctx" + std::string("/v1/manifest")).status, 200);
  EXPECT_EQ(http.get(base + "/run" + std::string("/healthz")).status, 200);

  EXPECT_EQ(runner["info"]["title"], "ZURAZA Local Runner");
  const auto& run = runner["paths"]["/v1/run"]["post"];
  EXPECT_EQ(run["description"], "Run Python COM code against live ZURAZA. Accepts JSON body or multipart file upload.");
  EXPECT_EQ(run["responses"]["409"]["description"], "Runner busy");
  EXPECT_EQ(run["responses"]["503"]["description"], "Runner service degraded");
  EXPECT_TRUE(run["requestBody"]["content"].contains("multipart/form-data"));
  EXPECT_EQ(run["security"], ordered_json::parse(R"([{"RunnerTokenHeader": []}])"));
  EXPECT_TRUE(run["responses"].contains("415"));
  // A security requirement is an object keyed by scheme name, so the first key tells which header
  // is asked for. Shutdown takes the admin token, unlike /v1/run above.
  EXPECT_EQ(runner["paths"]["/v1/admin/shutdown"]["post"]["security"][0].begin().key(), "AdminTokenHeader");
  EXPECT_EQ(runner["paths"]["/healthz"]["get"]["responses"]["200"]["description"],
            "Local runner and ZURAZA reachability health");
  EXPECT_EQ(runner["paths"]["/v1/introspect"]["post"]["responses"]["503"]["description"], "pywin32/ZURAZA unavailable");

  const auto& verify = context["components"]["schemas"]["VerifyCodeRequest"]["properties"];
  EXPECT_EQ(verify["language"]["enum"], ordered_json::array({"python"}));
  EXPECT_EQ(verify["backend"]["enum"], ordered_json::array({"auto"}));
  // The multipart form carries its own copy of the properties, so its backend values are checked
  // apart from the JSON schema's.
  const auto& form = context["paths"]["/v1/verify-code"]["post"]["requestBody"]["content"]["multipart/form-data"];
  EXPECT_EQ(form["schema"]["properties"]["backend"]["enum"], ordered_json::array({"auto"}));

  const std::string mounts = combined["info"]["description"].get<std::string>();
  EXPECT_NE(mounts.find("/ctx/openapi.json"), std::string::npos);
  EXPECT_NE(mounts.find("/run/openapi.json"), std::string::npos);

  std::string why_not;
  const auto redocly = linter(why_not);
  // Placed after the content checks, so those still run and can fail on a machine without npm or a
  // network.
  if (!redocly) GTEST_SKIP() << "npm cannot install @redocly/cli (registry unreachable?): " << why_not;
  for (const auto& [name, doc] : {std::pair{"context", context}, {"runner", runner}, {"combined", combined}}) {
    SCOPED_TRACE(name);
    const auto [passed, report] = lint(*redocly, doc);
    EXPECT_TRUE(passed) << report;
    // Warnings do not fail the linter; these must not come back either.
    for (const char* rule : {"operation-4xx-response", "no-invalid-schema-examples", "security-defined", "no-empty-servers",
                             "no-unused-components", "operation-summary"}) {
      EXPECT_EQ(report.find(rule), std::string::npos) << rule << "\n" << report;
    }
  }
}

}  // namespace
}  // namespace serve::api
