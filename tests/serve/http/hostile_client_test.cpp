// The real service as a careless or hostile client meets it: scripts that do
// not parse, bodies nested deep enough to exhaust a stack, numbers out of
// range, broken forms, huge texts and keyless administration.
#include "launched_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;
namespace fs = std::filesystem;

// Wraps a 1 in the given number of opening and closing pieces: nested(2, "[", "]") is "[[1]]", and
// with {"a": and } it is {"a":{"a":1}}. The reserved size is exact, here 2 * (1 + 1) + 1 = 5, so
// the large texts are built without reallocation.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(HostileClientTest, VerifyCodeKeepsAnsweringAfterScriptsThatDoNotParse) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});
  const ordered_json valid = {{"code", "def run(app):\n    return app.Visible\n"}};
  const ordered_json broken = {{"code", "def run(app):\n  return ("}, {"include_csharp", true}};

  EXPECT_EQ(http.post_json(url + "/v1/verify-code", valid).json()["passed"], true);
  // Sent twice, so that the second answer shows the first failed parse left nothing behind that
  // disturbs the next one.
  for (int i = 0; i < 2; ++i) {
    auto answer = http.post_json(url + "/v1/verify-code", broken);
    ASSERT_EQ(answer.status, 200);
    const auto body = answer.json();
    EXPECT_EQ(body["passed"], false);
    ASSERT_EQ(body["hard_diagnostics"].size(), 1u);
    EXPECT_EQ(body["hard_diagnostics"][0]["code"], "SYNTAX_ERROR");
    EXPECT_EQ(body["hard_diagnostics"][0]["line"], 2);
    EXPECT_NE(body["feedback"].get<std::string>().find("SYNTAX_ERROR"), std::string::npos);
    // C# was asked for, but a script that does not parse yields none, so the field is null.
    EXPECT_EQ(body["csharp"], nullptr);
  }
  // This script parses but defines no run function, which is a diagnostic of its own and not a
  // syntax error.
  auto no_entry = http.post_json(url + "/v1/verify-code", {{"code", "x = 1\n"}}).json();
  EXPECT_EQ(no_entry["passed"], false);
  EXPECT_EQ(no_entry["hard_diagnostics"][0]["code"], "MISSING_RUN");

  // Many connections at once, each on a server thread of its own.
  std::vector<std::thread> clients;
  // Each thread writes only its own element, so no lock is needed. This would not hold for
  // vector<bool>, whose elements share bytes.
  std::vector<int> failed(6, 0);
  for (std::size_t t = 0; t < failed.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads are running.
    clients.emplace_back([&, t] {
      HttpClient own({.timeout_s = 60});
      for (int i = 0; i < 4; ++i) {
        auto body = own.post_json(url + "/v1/verify-code", i % 2 ? valid : broken).json();
        // Odd rounds send the valid script and even ones the broken script. In round 0 the broken
        // script should not pass, so passed == true equals (0 % 2 == 0) and counts as a failure.
        // In round 1 passed == false equals false and counts too.
        if (body["passed"] == (i % 2 == 0)) ++failed[t];
      }
    });
  }
  // The threads must be finished before their counts are read, and a std::thread destroyed while
  // still joinable would terminate the process.
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), 0), static_cast<long>(failed.size()));
  EXPECT_EQ(http.post_json(url + "/v1/verify-code", valid).json()["passed"], true);
}

TEST(HostileClientTest, BadJsonAndFormsAreRefusedAndTheServiceLives) {
  // The service requires a key and each refused request below carries it, so the refusals come
  // from the body and not from a missing key.
  LaunchedService service({.env = {{"ZURAZA_API_KEY", "k"}}});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});
  const brevane::net::Headers key{{"X-API-Key", "k"}, {"Content-Type", "application/json"}};
  struct Case {
    std::string path;
    std::string body;
    std::string message_part;
  };
  // The nested bodies go far past the limit of 256 levels named in the first message. 1e400 is
  // well-formed JSON, but it exceeds the largest double, about 1.8e308, so it cannot be stored as
  // a number.
  const Case cases[] = {
      {"/v1/verify-code", nested(40000, "{\"a\":", "}"), "nested deeper than 256"},
      {"/v1/verify", nested(48000, "[", "]"), ""},
      {"/v1/context", nested(48000, "[", "]"), ""},
      {"/v1/runtime/classify", nested(40000, "{\"a\":", "}"), ""},
      {"/v1/verify", R"({"symbols": [], "x": 1e400})", ""},
      {"/v1/context", R"({"query": 1e400})", ""},
      {"/v1/verify-code", R"({"code": 1e400})", "number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 30));
    auto answer = http.post(url + c.path, c.body, key);
    EXPECT_EQ(answer.status, 422);
    // The first body alone is 240001 bytes, so an answer that echoed its input would break this
    // bound.
    EXPECT_LT(answer.body.size(), 4000u);
    EXPECT_NE(answer.body.find(c.message_part), std::string::npos) << answer.body;
  }
  // The body opens with X--XyZ where the declared boundary calls for --XyZ, so the form does not
  // start with its delimiter. That is answered with 400, unlike the 422 for bad JSON.
  const std::string form =
      "X--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\n\r\ndef run(app): pass\r\n--XyZ--\r\n";
  auto refused_form = http.post(url + "/v1/verify-code", form,
                                {{"X-API-Key", "k"}, {"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(refused_form.status, 400);
  EXPECT_EQ(refused_form.json()["error"]["code"], "invalid_request");
  // A final request shows that the process survived all the bodies above.
  EXPECT_EQ(http.get(url + "/healthz").status, 200);
}

TEST(HostileClientTest, HugeClientTextStaysBoundedInAnswersAndEventLines) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});
  const std::string huge(200000, 'b');
  // The answer is not looked at. The request is sent for the event line it leaves, which is
  // measured below.
  http.post_json(url + "/v1/context", {{"query", "active document"}, {"retrieval_backend", huge}});
  auto language = http.post_json(url + "/v1/verify-code", {{"code", "def run(app): pass\n"}, {"language", huge}});
  EXPECT_EQ(language.status, 422);
  EXPECT_LT(language.body.size(), 4000u);
  auto invalid = http.post_json(url + "/v1/verify", {{"symbols", huge}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_LT(invalid.body.size(), 4000u);
  const auto events = service.events();
  // One event for each of the three posts, the two refused ones included. The exact count also
  // keeps the loop below from passing on an empty list.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_LT(e.dump().size(), 2000u) << e.dump().substr(0, 200);
}

// Goes through the callers in order of what they hold: nothing, the API key, then the admin
// header. Only the last may stop the service, so it has to come at the end.
TEST(HostileClientTest, ShutdownNeedsThePublishedAdminTokenNotTheKey) {
  LaunchedService service({.env = {{"ZURAZA_API_KEY", "k"}}});
  const std::string url = service.wait_for_url();
  HttpClient http;
  auto refused = http.post(url + "/v1/admin/shutdown", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(http.post(url + "/v1/admin/shutdown", "", {{"X-API-Key", "k"}, {"Content-Type", "application/json"}}).status, 401);
  EXPECT_EQ(http.get(url + "/v1/admin/state").status, 401);
  EXPECT_EQ(http.get(url + "/openapi.json").status, 200);  // the description is public, as the README says
  EXPECT_EQ(http.get(url + "/healthz").status, 200);
  brevane::net::Headers admin = service.admin_header();
  admin.set("Content-Type", "application/json");
  EXPECT_EQ(http.post(url + "/v1/admin/shutdown", "", admin).status, 200);
  // The shutdown request is answered with 200 first, and the process then has to end by itself
  // with status 0 within 30 seconds.
  EXPECT_EQ(service.wait_for_exit(std::chrono::seconds(30)), 0);
}

// Files read with bad lines skipped skip it; the API index, which refuses a
// bad line, refuses it with a clear message instead of a crash.
TEST(HostileClientTest, AKnowledgeBaseRowNestedTooDeepIsABadLine) {
  // The rows are appended to a temporary copy, so the bundled data stays unchanged for the other
  // tests.
  testing_support::TempDir kb;
  const fs::path data = kb.path() / "data";
  fs::copy(fs::path(BREVANE_SOURCE_DIR) / "data", data, fs::copy_options::recursive);
  const std::string deep = nested(100000, "{\"a\":", "}") + "\n";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    // static_nodes.jsonl is left out for now because the first service has to start. It gets its
    // bad row further down.
    if (entry.path().extension() != ".jsonl" || entry.path().filename() == "static_nodes.jsonl") continue;
    // The temporary stream is closed at the end of the statement, so the row is on disk before a
    // service reads the file.
    std::ofstream(entry.path(), std::ios::app) << deep;
    ++files;
  }
  // Without this check the test would pass without testing anything if the loop had found no files
  // to spoil.
  EXPECT_GE(files, 6);
  const std::map<std::string, std::string> env{{"ZURAZA_KB", data.string()},
                                               {"ZURAZA_GOST_KB", (data / "gost").string()}};
  {
    // Lives in its own block so that it is gone before the index file is spoiled and the second
    // service starts.
    LaunchedService service({.with_knowledge_base = false, .env = env});
    const std::string url = service.wait_for_url();
    HttpClient http({.timeout_s = 60});
    EXPECT_EQ(http.get(url + "/v1/symbol/IApplication.ActiveDocument").json()["matched_as"], "member");
    EXPECT_EQ(http.get(url + "/healthz").json()["loaded"], true);  // once a lookup has waited for the load
    EXPECT_EQ(http.get(url + "/v1/search?q=document&k=2&backend=bm25").status, 200);
    EXPECT_EQ(http.post_json(url + "/v1/verify-code", {{"code", "def run(app):\n    return app.Visible\n"}}).status,
              200);
    EXPECT_EQ(http.get(url + "/v1/gost/report").status, 200);
    EXPECT_EQ(http.post_json(url + "/v1/context", {{"query", "extrude a sketch"}}).status, 200);
  }
  std::ofstream(data / "graph" / "static_nodes.jsonl", std::ios::app) << deep;
  LaunchedService refused({.with_knowledge_base = false, .env = env});
  const auto status = refused.wait_for_exit(std::chrono::seconds(60));
  // The wait yields a value only if the process ended in time, so this has to be checked before
  // the status is read.
  ASSERT_TRUE(status);
  EXPECT_GT(*status, 0);
  EXPECT_NE(refused.stderr_text().find("static_nodes.jsonl:373: not valid JSON"), std::string::npos)
      << refused.stderr_text();
}

}  // namespace
}  // namespace serve::api
