// The real `brevane-runtime serve.run_server context --port 0`, over HTTP.
#include "launched_service.h"

#include "serve/grounding/failure_cases.h"
#include "brevane/net/wire/url.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using brevane::net::HttpClient;
using testing::LaunchedService;
using namespace std::chrono_literals;

// Drives the launched server over HTTP, from the URL it publishes to its exit code. Each test
// starts its own process and, where it sends requests, first waits for that URL, so usage counts,
// event lines and environment settings do not carry over between tests. The early tests cover
// lookups, search, code checks, classification and administration, the middle ones refusals and
// load, and the last ones how the process ends: 0 for a requested or idle stop, 1 for a failed
// start, 2 for a usage error. This helper encodes spaces and Cyrillic text for use in a URL.
std::string q(const std::string& text) { return brevane::net::percent_encode(text); }

TEST(EndToEndTest, PublishesItsUrlAndAnswersTheLookupRoutes) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  const auto entry = service.services()["context"];
  EXPECT_EQ(entry["mode"], "split");
  EXPECT_EQ(entry["transport"], "tcp");
  // The matching process id shows that the entry was written by the process launched here and is
  // not a leftover.
  EXPECT_EQ(entry["pid"], service.pid());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  // The entry must carry the port that was really bound, not the 0 that was asked for.
  EXPECT_NE(url, "http://127.0.0.1:0");

  HttpClient http;
  // Both identifiers are chosen by the caller and must come back unchanged in the response
  // headers.
  auto valid = http.get(url + "/v1/symbol/IApplication.ActiveDocument", {{"X-Request-ID", "agent-1"}, {"X-Session-ID", "s-9"}});
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(*valid.headers.get("X-Request-ID"), "agent-1");
  EXPECT_EQ(*valid.headers.get("X-Session-ID"), "s-9");
  EXPECT_EQ(valid.json()["matched_as"], "member");

  // One letter is missing from the member name. The answer must offer suggestions as data and also
  // as a bullet list inside the feedback text, whose line breaks and indent are matched below.
  auto member = http.get(url + "/v1/symbol/IApplication.ActivDocument").json();
  EXPECT_EQ(member["ok"], false);
  EXPECT_FALSE(member["suggestions"].empty());
  EXPECT_NE(member["feedback"].get<std::string>().find("\nDid you mean:\n  - "), std::string::npos);
  EXPECT_EQ(http.get(url + "/v1/symbol/IAplication").json()["matched_as"], "unknown");
  EXPECT_EQ(http.get(url + "/v1/symbol/ksCheckButton").json()["matched_as"], "enum_value");

  auto batch = http.post_json(url + "/v1/verify", {{"symbols", {{{"symbol", "IApplication"}}, {{"symbol", "IApplication.Nope"}}}}}).json();
  EXPECT_EQ(batch["summary"]["hallucinated"], 1);
  // One of the two symbols is invented, so the rate is 1 / 2 = 0.5.
  EXPECT_DOUBLE_EQ(batch["summary"]["hallucination_rate"].get<double>(), 0.5);

  EXPECT_EQ(http.get(url + "/v1/members/IPart7").json()["owner"], "IPart7");
  EXPECT_GT(http.get(url + "/v1/owners?member=Update").json()["count"], 0);
  EXPECT_EQ(http.get(url + "/v1/path?to=IPart7").json()["status"], "found");
  // Three outcomes are kept apart: a path that is found, one that needs a cast between two
  // interfaces, and none at all for an unknown target.
  EXPECT_EQ(http.get(url + "/v1/path?from=IZurazaDocument&to=IZurazaDocument3D").json()["status"], "cast_required");
  EXPECT_EQ(http.get(url + "/v1/path?to=INothing").json()["status"], "no_path");
  // The route is asked with an interface name and answers with the name of the class.
  EXPECT_EQ(http.get(url + "/v1/coclass/IPart7").json()["coclass"], "Part7");
  EXPECT_EQ(http.get(url + "/v1/enum/ButtonTypeEnum").json()["valid"], true);
  EXPECT_EQ(http.get(url + "/v1/app_const/ZurazaStampCellEnum").json()["valid"], true);
}

TEST(EndToEndTest, SearchVerifyCodeAndGost) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 120});

  auto bm25 = http.get(url + "/v1/search?q=" + q("active document") + "&k=3&backend=bm25").json();
  EXPECT_EQ(bm25["backend"], "bm25");
  EXPECT_EQ(bm25["hits"].size(), 3u);
  // No backend is named here, so this also fixes the default one.
  auto hybrid = http.get(url + "/v1/search?q=" + q("получи активный документ")).json();
  EXPECT_EQ(hybrid["backend"], "hybrid");
  EXPECT_FALSE(hybrid["hits"].empty());

  auto valid = http.post_json(url + "/v1/verify-code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}}).json();
  EXPECT_EQ(valid["passed"], true);
  auto invented = http.post_json(url + "/v1/verify-code", {{"code", "def run(app):\n    return app.TotallyFakeMember()\n"}}).json();
  // An invented member is caught only by the compiler step. Where that step is available the code
  // must fail, and where it is not the same code passes, so the expected value is the opposite of
  // the availability flag.
  EXPECT_EQ(invented["passed"], invented["compiler"]["available"].get<bool>() ? false : true);
  auto forbidden = http.post_json(url + "/v1/verify-code", {{"code", "def run(app):\n    open('x')\n"}}).json();
  EXPECT_EQ(forbidden["passed"], false);
  // The forbidden call is refused whether or not the compiler is available, so this expectation
  // has no condition.
  EXPECT_EQ(forbidden["hard_diagnostics"][0]["code"], "SANDBOX_BUILTIN");

  auto lookup = http.get(url + "/v1/gost/" + q("ГОСТ 2.104-68")).json();
  EXPECT_EQ(lookup["gost"]["validity_status"], "superseded");
  auto search = http.get(url + "/v1/gost/search?q=" + q("штамп")).json();
  EXPECT_GT(search["count"], 0);
  // An unknown standard is a 404, not an empty answer with status 200.
  EXPECT_EQ(http.get(url + "/v1/gost/current/" + q("9.999")).status, 404);
}

TEST(EndToEndTest, ClassifiesARunResult) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  // The last of the shared failure cases is used, so the list must not be empty. The expected
  // class, confidence and prompt line come from the same case as the input.
  const auto& drift = grounding_testing::indexed_failure_cases().back();
  auto r = HttpClient().post_json(url + "/v1/runtime/classify", {{"runner_result", drift.result}});
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // ordered_json keeps the order in which keys arrive, so this fixes the order of the envelope as
  // well as its content.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "ok", "version", "classification", "summary"}));
  EXPECT_EQ(body["classification"]["class"], drift.failure_class);
  EXPECT_DOUBLE_EQ(body["classification"]["confidence"].get<double>(), drift.confidence);
  EXPECT_EQ(grounding_testing::line_of(body["classification"]["repair_prompt"].get<std::string>(), 1), drift.kind_line);
}

TEST(EndToEndTest, HealthManifestAdminStateAndShutdown) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http;
  // The manifest waits for the start-up load; /healthz answers at once.
  const auto manifest = http.get(url + "/v1/manifest").json();
  EXPECT_EQ(manifest["type_libs"][0]["library"], "ZurazaAPI7");
  EXPECT_EQ(manifest["build"]["available"], true);  // it waited for the index
  auto health = http.get(url + "/healthz").json();
  EXPECT_EQ(health["loaded"], true);
  EXPECT_EQ(health["graph_loaded"], true);
  brevane::net::Headers admin = service.admin_header();
  auto state = http.get(url + "/v1/admin/state", admin).json();
  // The launch sets no idle timeout, so 900 is the default in seconds.
  EXPECT_EQ(state["idle_timeout_s"], 900);
  EXPECT_EQ(state["uptime"], nullptr);
  admin.set("Content-Type", "application/json");
  EXPECT_EQ(http.post(url + "/v1/admin/reload_graph", "", admin).json()["graph_loaded"], true);

  // The reply has to reach the client before the process goes away, so the status and body are
  // checked first and the exit code after.
  auto bye = http.post(url + "/v1/admin/shutdown", "", admin);
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.json()["ok"], true);
  EXPECT_EQ(service.wait_for_exit(10s), 0);
}

TEST(EndToEndTest, KeysBodyLimitsValidationAndEventLines) {
  // The small body limit lets the size checks below work with short bodies.
  LaunchedService service({.env = {{"ZURAZA_API_KEY", "k1"}, {"ZURAZA_MAX_BODY_BYTES", "2000"}}});
  const std::string url = service.wait_for_url();
  HttpClient http;
  const brevane::net::Headers key{{"X-API-Key", "k1"}};

  auto refused = http.get(url + "/v1/symbol/IApplication");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"]["message"], "invalid or missing X-API-Key");
  EXPECT_EQ(http.get(url + "/healthz").status, 200);

  // The body is one byte over the limit and is not JSON either. Getting 413 instead of a
  // validation error shows that the size is judged first, and the refusal still carries a request
  // id.
  auto too_large = http.post(url + "/v1/verify", std::string(2001, ' '), key);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.json()["error"]["message"], "request body exceeds 2000 bytes");
  EXPECT_TRUE(too_large.headers.get("X-Request-ID"));

  // A chunked body carries no length; the server still stops at the limit.
  const std::string chunk(1500, 'x');
  // Chunk sizes are written in hexadecimal, so 1500 becomes 5dc. Each chunk alone is under the
  // limit of 2000, but the two together make 3000, so the server has to add them up while reading.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  // The request is written out by hand to control the framing: no Content-Length, two chunks, then
  // the zero-size chunk that ends the body.
  const std::string chunked = "POST /v1/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k1\r\n"
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
  const std::string answer = testing::raw_exchange(url, chunked);
  EXPECT_EQ(testing::raw_status(answer), 413) << answer.substr(0, 200);
  EXPECT_NE(answer.find("payload_too_large"), std::string::npos);

  // The field is misspelled in the singular, so the error must point at the required "symbols"
  // inside the body.
  auto invalid = http.post_json(url + "/v1/verify", {{"symbol", "x"}}, key);
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json()["error"]["message"], "request validation failed");
  EXPECT_EQ(invalid.json()["data"][0]["loc"], (ordered_json{"body", "symbols"}));

  // A web page cannot reach the loopback service under another name.
  auto rebound = http.get(url + "/healthz", {{"Host", "attacker.example"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(http.get(url + "/healthz", {{"Origin", "https://attacker.example"}}).status, 403);

  // One event line per request that passed the size guard, none for the 413s.
  const auto events = service.events();
  // The five are the 401, the open health check, the 422 and the two 403s. ASSERT stops the test
  // here on another count, since the indexes below rely on it.
  ASSERT_EQ(events.size(), 5u);
  std::vector<std::string> endpoints;
  for (const auto& e : events) endpoints.push_back(e["endpoint"]);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"/v1/symbol/IApplication", "/healthz", "/v1/verify", "/healthz", "/healthz"}));
  EXPECT_EQ(events[0]["error_code"], "unauthorized");
  EXPECT_EQ(events[0]["auth_required"], true);
  std::string keys;
  for (const auto& [k, v] : events[2].items()) keys += k + ",";
  // The third event belongs to the request that failed validation, so a failed request must still
  // be recorded with the full set of fields in this order.
  EXPECT_EQ(keys, "ts,service,endpoint,request_id,session_id,job_id,task_id,status,duration_ms,auth_required,backend,"
                  "error_code,code_sha256,summary,");
}

TEST(EndToEndTest, ConcurrentRequestsAllSucceed) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  // The threads only count failures, in an atomic, and the assertion is made once they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      HttpClient http;
      for (int i = 0; i < 25; ++i) {
        auto r = http.get(url + "/v1/symbol/IApplication.ActiveDocument");
        if (r.status != 200 || r.json()["valid"] != true) ++failures;
      }
    });
  }
  // The lambdas hold references to locals of this test, so the threads must be joined before it
  // returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 25 requests each make 200. The service is fresh, so a lower number would mean
  // that a count was lost between threads.
  EXPECT_EQ(HttpClient().get(url + "/healthz").json()["usage"]["symbol"], 200);
}

TEST(EndToEndTest, AStartUpWithoutKnowledgeBaseExitsNonZeroAndWithdrawsItsEntry) {
  LaunchedService service({.with_knowledge_base = false});
  EXPECT_EQ(service.wait_for_exit(30s), 1);
  EXPECT_FALSE(service.services().contains("context"));
  EXPECT_NE(service.stderr_text().find("Graph not found at "), std::string::npos) << service.stderr_text();
}

TEST(EndToEndTest, StopsOnSigtermAndWithdrawsItsEntry) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  // Sent as soon as the entry is published, possibly before serving starts:
  // the launcher catches stop signals from before it publishes.
  ::kill(service.pid(), SIGTERM);
  // Exit code 0 shows that the signal was handled as an orderly stop and did not kill the process.
  EXPECT_EQ(service.wait_for_exit(10s), 0);
  EXPECT_NE(service.stdout_text().find(url), std::string::npos);  // the URL is printed too
  EXPECT_FALSE(service.services().contains("context"));
}

TEST(EndToEndTest, AnIdleServiceEndsItself) {
  // No request is sent after the start, so the one-second timeout alone must end the process, well
  // within the 15 seconds allowed.
  LaunchedService service({.env = {{"ZURAZA_IDLE_TIMEOUT", "1"}}});
  service.wait_for_url();
  EXPECT_EQ(service.wait_for_exit(15s), 0);
}

TEST(EndToEndTest, UsageErrorsAndACombinedServerWithoutKnowledgeBase) {
  LaunchedService web({.args = {"web"}});
  // No URL is awaited in this test, because neither process gets as far as serving. Code 2 marks a
  // wrong command line, while the failed start below gives 1.
  EXPECT_EQ(web.wait_for_exit(10s), 2);
  EXPECT_NE(web.stderr_text().find("invalid choice: 'web'"), std::string::npos);
  LaunchedService combined({.with_knowledge_base = false, .args = {"combined", "--port", "0"}});
  EXPECT_EQ(combined.wait_for_exit(30s), 1);
  EXPECT_NE(combined.stderr_text().find("start-up failed"), std::string::npos);
  EXPECT_EQ(combined.services(), ordered_json::object());  // published, then withdrawn
}

}  // namespace
}  // namespace serve::api
