// What each client call sends and how it reads the answer, against scripted
// services: lookups and strict failures, search and context defaults,
// verification, maintenance, classification, health and doctor.
#include "brevane/client/fake_service.h"
#include "brevane/net/wire/multipart.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace brevane::client {
namespace {

using testing::EnvLog;
using testing::FakeService;

// Each test gets two services of its own, already listening when the client is built. Keeping
// hosted and runner apart lets a test prove which of them a call went to.
class CallsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so client_ has to stay the last one: its
  // settings need the ports of both running services, and its environment keeps a reference to
  // log_.
  CallsTest() : client_({.config = testing::settings(hosted_.url(), runner_.url()), .env = testing::test_env(log_)}) {}

  // Meant for paths asked exactly once. The count check does not stop the test, so an empty log
  // yields a null Json instead of a call to back() on an empty vector. After a second request to
  // the same path, read seen() directly.
  Json body_of(const FakeService& service, const std::string& method, const std::string& path) const {
    const auto seen = service.seen(method, path);
    EXPECT_EQ(seen.size(), 1u) << path;
    return seen.empty() ? Json(nullptr) : Json::parse(seen.back().body);
  }
  std::string query_of(const std::string& path) const {
    const auto seen = hosted_.seen("GET", path);
    return seen.empty() ? "<none>" : seen.back().query_string;
  }

  FakeService hosted_;
  FakeService runner_;
  EnvLog log_;
  Client client_;
};

TEST_F(CallsTest, LookupsSendTheirQueryStrings) {
  // Paths are registered in decoded form, because the service looks up its responder by decoded
  // path. A path missing from this list would be answered with a 404.
  for (const char* path : {"/v1/members/IPart7", "/v1/owners", "/v1/enum/ksDocType", "/v1/path", "/v1/gost/search",
                           "/v1/gost/text-search", "/v1/search", "/v1/gost/section/ГОСТ 2.104/68"}) {
    hosted_.on_json("GET", path, {{"ok", true}});
  }
  client_.members_of("IPart7");
  // The optional kind was not given and is left out of the query altogether, not sent empty.
  EXPECT_EQ(query_of("/v1/members/IPart7"), "include_via=1");
  client_.owners_of_member("Name");
  EXPECT_EQ(query_of("/v1/owners"), "member=Name&exclude_collections=1");
  client_.enum_values("ksDocType");
  EXPECT_EQ(query_of("/v1/enum/ksDocType"), "");
  client_.path("IPart7");
  EXPECT_EQ(query_of("/v1/path"), "from=IApplication&to=IPart7&max_depth=5");
  client_.gost_search("чертёж", 3, false);
  // Text is percent-encoded byte by byte as UTF-8, so ч becomes %D1%87, and the false flag travels
  // as 0.
  EXPECT_EQ(query_of("/v1/gost/search"), "q=%D1%87%D0%B5%D1%80%D1%82%D1%91%D0%B6&k=3&current_only=0");
  client_.gost_text_search("a b", "");
  // A space becomes %20, not a plus sign. The empty second argument is dropped, while k and
  // current_only show their defaults.
  EXPECT_EQ(query_of("/v1/gost/text-search"), "q=a%20b&k=8&current_only=1");
  client_.search("active document");
  EXPECT_EQ(query_of("/v1/search"),
            "q=active%20document&k=8&backend=hybrid&model=embeddinggemma-300M&verify=0&with_signatures=1&invalid_policy=demote");
  client_.gost_section("ГОСТ 2.104/68", "Общие");
  EXPECT_EQ(hosted_.seen("GET", "/v1/gost/section/ГОСТ 2.104/68").size(), 1u)
      << "a designation with a slash stays one path segment";
}

TEST_F(CallsTest, StrictLookupsFailOnlyOnValidFalse) {
  const Json missing = {{"ok", false}, {"valid", false}, {"feedback", "symbol not found: INope"}, {"suggestions", {"IPart7"}}};
  // Answered with HTTP 200, so the transport has no error to report. Whether this counts as a
  // failure depends on the body and on the strict argument.
  hosted_.on_json("GET", "/v1/symbol/INope", missing);
  hosted_.on_json("GET", "/v1/coclass/Nothing", {{"ok", false}, {"valid", false}});
  hosted_.on_json("GET", "/v1/app_const/none", {{"ok", true}});
  const SymbolResult record = client_.symbol("INope");
  EXPECT_EQ(record.status, "invalid");
  try {
    client_.symbol("INope", true);
    FAIL() << "expected SymbolNotFound";
  } catch (const SymbolNotFound& e) {
    EXPECT_EQ(e.what(), record.feedback) << "the record's feedback is the message";
    EXPECT_EQ(e.payload()["suggestions"][0], "IPart7");
    // No status code is set, because the exception comes from reading a successful HTTP answer,
    // not from an HTTP error.
    EXPECT_FALSE(e.status_code());
  }
  try {
    client_.coclass("Nothing", true);
    FAIL() << "expected BrevaneError";
  } catch (const SymbolNotFound&) {
    FAIL() << "only symbol lookups raise SymbolNotFound";
  } catch (const BrevaneError& e) {
    // This answer carries no feedback, so the message is built from the kind of lookup and the
    // name asked for.
    EXPECT_STREQ(e.what(), "coclass not found: Nothing");
  }
  // Strict mode needs an explicit valid=false. Here the member is absent, so the record is
  // returned although strict is true.
  EXPECT_EQ(client_.app_const("none", std::nullopt, true).status, "app_const") << "no `valid` member is no failure";
}

TEST_F(CallsTest, VersionInfoPairsTheClientAndApiVersions) {
  hosted_.on_json("GET", "/v1/manifest", {{"ok", true}, {"version", "v1"}, {"build", {{"available", false}}}});
  const VersionInfoResult version = client_.version_info();
  // Written as a literal, so a version bump has to be repeated here, whereas the comparison with
  // brevane::VERSION follows by itself.
  EXPECT_EQ(version.sdk_version, "0.5.0");
  EXPECT_EQ(version.api_version, "v1");
  EXPECT_EQ(client_.sdk_version(), brevane::VERSION);
}

TEST_F(CallsTest, ContextAndVerifyBodiesCarryTheirMembersInOrder) {
  hosted_.on_json("POST", "/v1/context", {{"ok", true}, {"context", "IApplication -> IPart7"}});
  hosted_.on_json("POST", "/v1/verify-code", {{"ok", false}, {"passed", false}, {"verified", true}, {"feedback", "bad cast"}});
  // Changed after the client was built: settings are read at the time of the call, so the next
  // request already names "mini".
  client_.config().embedding_model = "mini";
  // An empty backend counts as not given and falls back to "hybrid", while k=3 replaces the
  // default.
  client_.context("open a part", {.k = 3, .retrieval_backend = ""});
  const Json context = body_of(hosted_, "POST", "/v1/context");
  // Comparing the dumped text checks the order of the members as well as their values, so
  // reordering them in the client fails here.
  EXPECT_EQ(context.dump(), R"({"task":"open a part","start":"IApplication","k":3,"max_members":14,)"
                            R"("retrieval_backend":"hybrid","model":"mini","include_retrieval":true})");
  const VerifyResult verify = client_.verify("def run(app):\n    pass\n", {.include_csharp = true});
  EXPECT_EQ(body_of(hosted_, "POST", "/v1/verify-code").dump(),
            R"({"language":"python","code":"def run(app):\n    pass\n","backend":"auto","include_csharp":true})");
  // The status follows the verified member, not the outcome: this answer has ok and passed false,
  // yet it reads "verified" because the check itself took place.
  EXPECT_EQ(verify.status, "verified");
  EXPECT_EQ(verify.ok, false);
  EXPECT_EQ(verify.feedback, "bad cast");
}

TEST_F(CallsTest, VerifyFileUploadsTheFileAndMissingFilesFailBeforeAnyRequest) {
  hosted_.on_json("POST", "/v1/verify-code", {{"ok", true}, {"verified", false}});
  testing_support::TempDir dir;
  // The nested folders show that only the last path component is sent as the file name, and the
  // CRLF line ends show that the bytes are not normalised.
  const auto file = dir.write("a/b/c/probe.py", "def run(app):\r\n    return 1\r\n");
  client_.verify_file(file);
  const auto sent = hosted_.seen("POST", "/v1/verify-code").at(0);
  const auto form = net::parse_multipart_form(*sent.headers.get("content-type"), sent.body);
  // Fatal on purpose, as the lines below index the parts. The three text fields come first and the
  // file is the fourth.
  ASSERT_EQ(form.parts.size(), 4u);
  EXPECT_EQ(form.parts[0].name + form.parts[1].name + form.parts[2].name, "languagebackendinclude_csharp");
  EXPECT_EQ(form.get("include_csharp")->data, "false");
  EXPECT_EQ(form.get("file")->filename, "probe.py");
  EXPECT_EQ(form.get("file")->data, "def run(app):\r\n    return 1\r\n") << "uploaded unchanged";
  // A file that cannot be read surfaces as std::system_error, not BrevaneError. The request count
  // afterwards is still 1, so nothing was sent for it.
  EXPECT_THROW(client_.verify_file(dir.path() / "missing.py"), std::system_error);
  EXPECT_EQ(hosted_.seen("POST", "/v1/verify-code").size(), 1u);
}

TEST_F(CallsTest, MaintenanceCallsAndTheIntrospectArgumentCheck) {
  runner_.on_json("POST", "/v1/setup", {{"ok", true}, {"state", {{"open_documents", 1}}}});
  runner_.on_json("POST", "/v1/introspect", {{"ok", true}, {"interface", "IPart7"}, {"members", {{{"name", "Name"}}}}, {"count", 1}});
  runner_.on_json("POST", "/v1/reset", {{"ok", true}, {"state", Json::object()}});
  // An empty step list is replaced by the default step "zuraza_running".
  client_.setup({});
  EXPECT_EQ(body_of(runner_, "POST", "/v1/setup").dump(), R"({"steps":["zuraza_running"]})");
  try {
    // An empty interface counts as missing, just like nullopt, so the argument check fails in the
    // client. No HTTP exchange takes place, hence the empty response().
    client_.introspect("", std::nullopt);
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    EXPECT_STREQ(e.what(), "introspect requires interface= or expression=");
    EXPECT_FALSE(e.response());
  }
  EXPECT_TRUE(runner_.seen("POST", "/v1/introspect").empty());
  // Both arguments may be given together. body_of expects a single request, which also confirms
  // that the refused call above sent none.
  const IntrospectResult members = client_.introspect("IPart7", "app.ActiveDocument");
  EXPECT_EQ(body_of(runner_, "POST", "/v1/introspect").dump(),
            R"({"interface":"IPart7","expression":"app.ActiveDocument","setup":["zuraza_running"]})");
  EXPECT_EQ(members.count, 1);
  EXPECT_EQ(client_.reset(false).status, "reset");
  EXPECT_EQ(body_of(runner_, "POST", "/v1/reset").dump(), R"({"close_documents":false})");
}

TEST_F(CallsTest, ClassifySendsTheRunAndTheScriptWithLfLineEnds) {
  hosted_.on_json("POST", "/v1/runtime/classify",
                  {{"ok", true}, {"classification", {{"class", "missing_setup"}, {"confidence", 0.9}, {"repair_prompt", "add ensure_3d_doc"}, {"hints", {"h"}}}}});
  testing_support::TempDir dir;
  // Covers both foreign line ends: CRLF and a lone CR each turn into one LF, giving "a\nb\nc\n".
  // verify_file, by contrast, uploads its bytes untouched.
  const auto file = dir.write("s.py", "a\r\nb\rc\n");
  const Json run = {{"ok", false}, {"status", "exec_error"}, {"warnings", {"x"}}};
  const ClassifyResult result = client_.classify(RunResult::from_raw(run), {.task = "t", .code_path = file});
  EXPECT_EQ(body_of(hosted_, "POST", "/v1/runtime/classify").dump(),
            R"({"runner_result":{"ok":false,"status":"exec_error","warnings":["x"]},"task":"t","code":"a\nb\nc\n","context":null})");
  EXPECT_EQ(result.failure_class, "missing_setup");
  EXPECT_EQ(result.feedback, "add ensure_3d_doc");
  // A code that is set wins over code_path even when empty. The path points at no file, so trying
  // to read it would show up as a failure. This is the second request, so its body is taken from
  // the log directly.
  client_.classify(run, {.code = "", .code_path = dir.path() / "missing.py"});
  EXPECT_EQ(Json::parse(hosted_.seen("POST", "/v1/runtime/classify").back().body)["code"], "")
      << "an empty code is sent and the file is not read";
}

TEST_F(CallsTest, HealthFoldsBothAnswersAndSurvivesADownRunner) {
  hosted_.on_json("GET", "/healthz", {{"ok", true}, {"request_id", "req_1"}, {"compiler", {{"backend", "mcs"}, {"available", true}}}});
  runner_.on_json("GET", "/healthz", {{"ok", true}, {"auth_required", false}, {"message", "ready"}, {"limits", {{"timeout_max_s", 120}}}});
  // The hosted answer scripted above has no auth_required member, yet hosted_auth_required is
  // expected to be true once a key is configured.
  client_.config().api_key = "k";
  const HealthResult both = client_.health();
  // Booleans are spelled True and False, and a missing one None. The hosted half comes first, then
  // the runner half after "; ".
  EXPECT_EQ(both.feedback, "hosted ok=True compiler=mcs compiler_available=True; runner ok=True auth_required=False message=ready");
  EXPECT_EQ(both.ok, true);
  EXPECT_EQ(both.runner_limits["timeout_max_s"], 120);
  EXPECT_EQ(both.hosted_auth_required, true);
  EXPECT_EQ(both.request_id, "req_1");

  hosted_.on_json("GET", "/healthz", {{"ok", true}});
  // With false the runner is not asked: its fields stay null and the feedback ends after the
  // hosted half. The missing compiler object reads as "unknown" and None.
  const HealthResult alone = client_.health(false);
  EXPECT_EQ(alone.feedback, "hosted ok=True compiler=unknown compiler_available=None");
  EXPECT_TRUE(alone.raw["runner"].is_null());
  EXPECT_TRUE(alone.runner_auth_required.is_null());

  // With autostart left on, a refused connection would first lead to an attempt to start the
  // runner. Switched off, the refusal goes straight into the result.
  client_.transport().set_autostart(false);
  client_.config().runner_url = testing::refused_url();
  const HealthResult down = client_.health();
  // An unreachable runner does not throw. It turns the overall ok to false even though the hosted
  // service answered.
  EXPECT_EQ(down.ok, false);
  EXPECT_TRUE(down.feedback->ends_with("; runner unavailable: runner service unavailable")) << *down.feedback;
}

TEST_F(CallsTest, DoctorAddsRetrievalAndBuildDrift) {
  hosted_.on_json("GET", "/healthz", {{"ok", true}, {"compiler", {{"backend", "mcs"}, {"available", true}}}});
  runner_.on_json("GET", "/healthz", {{"ok", true}, {"auth_required", false}, {"message", "ready"}});
  // The answer names bm25 while "hybrid" was requested and is marked degraded, which yields
  // "degraded(from hybrid)" in the feedback. Degraded retrieval with no hits still counts as
  // retrieval_ok.
  hosted_.on_json("GET", "/v1/search", {{"ok", true}, {"backend", "bm25"}, {"model", "m"}, {"hits", Json::array()},
                                        {"summary", {{"degraded", true}}}, {"requested_backend", "hybrid"}});
  hosted_.on_json("GET", "/v1/manifest", {{"ok", true}, {"build", {{"available", true}, {"counts", {{"confirmed", 7}, {"kb_only", 2}}}}}});
  const HealthResult doctor = client_.doctor();
  EXPECT_TRUE(doctor.feedback->ends_with("; retrieval: bm25 hits=0 degraded(from hybrid); build drift: confirmed=7 kb_only=2"))
      << *doctor.feedback;
  EXPECT_EQ(doctor.retrieval_ok, true);
  EXPECT_EQ(doctor.ok, true);
  // The probe asks for a single hit and leaves out the verify, with_signatures and invalid_policy
  // parameters that an ordinary search sends.
  EXPECT_EQ(hosted_.seen("GET", "/v1/search").back().query_string, "q=active%20document&k=1&backend=hybrid&model=embeddinggemma-300M");

  hosted_.on_json("GET", "/v1/search", {{"ok", false}, {"error", {{"code", "retrieval_unavailable"}, {"message", "x"}}}}, 503);
  // A manifest that is not JSON must not make doctor throw. Its error is kept under
  // raw["manifest_error"], and the feedback simply ends without a build drift part.
  hosted_.on_text("GET", "/v1/manifest", "<html>", 502);
  const HealthResult failing = client_.doctor();
  EXPECT_EQ(failing.ok, false);
  EXPECT_EQ(failing.retrieval_ok, false);
  // The failed search names no backend, so the result reports the one that was asked for.
  EXPECT_EQ(failing.retrieval_backend, "hybrid");
  EXPECT_TRUE(failing.feedback->ends_with("; retrieval unavailable")) << *failing.feedback;
  EXPECT_EQ(failing.raw["manifest_error"], "GET /v1/manifest returned non-JSON HTTP 502");
}

}  // namespace
}  // namespace brevane::client
