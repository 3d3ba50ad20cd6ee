// The real runner (`serve.run_server runner --port 0`) with the ZURAZA
// simulator, over HTTP.
#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace runner_service::testing {
namespace {


// Drives one launched runner process over HTTP and checks the status codes and JSON it answers.
// The process and its URL are shared by the whole suite, while the HTTP client belongs to each
// test. SetUp posts a reset before each test, so documents opened by one test do not reach the
// next. A test must leave no run in flight: a busy runner answers a reset with 409, and SetUp does
// not look at the status. Scripts go through run_script; the setup, introspection, health and
// admin routes are called directly.
class RunnerEndToEnd : public ::testing::Test {
 protected:
  // The launch is paid for once. The URL has to be asked for after the launch, because port 0
  // leaves the choice of port to the system.
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options());
    url_ = service_->wait_for_url();
  }
  // The static raw pointer owns the process object, so it must be deleted by hand here.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { http.post_json(url_ + "/v1/reset", ordered_json::object()); }

  static LaunchedRunner* service_;
  static std::string url_;
  // gtest builds a new fixture object for each test after SetUpTestSuite, so service_ is already
  // set when this initializer dereferences it. The 120 s client limit stays far above the 1 s and
  // 3 s run limits used below.
  RunnerHttp http{*service_, {.timeout_s = 120}};
};

LaunchedRunner* RunnerEndToEnd::service_ = nullptr;
std::string RunnerEndToEnd::url_;

TEST_F(RunnerEndToEnd, PassingRunWithAndWithoutJsonSafe) {
  // The close_all step runs before the script, which is why Documents.Count is 0 and the repr
  // below is exact.
  const ordered_json body = {{"code", "def run(app):\n    return [app.Documents.Count, 'ok']\n"}, {"setup", {"close_all"}}};
  ordered_json repr = run_script(http, url_, body);
  ASSERT_EQ(repr["status"], "pass") << repr.dump();
  EXPECT_TRUE(repr["ok"]);
  EXPECT_EQ(repr["result_repr"], "[0, 'ok']");
  // Without a return_mode the value comes back as Python repr text and the JSON field stays null.
  EXPECT_TRUE(repr["result_json"].is_null());
  EXPECT_EQ(repr["state_after"], ordered_json({{"open_documents", 0}, {"active_document_present", false},
                                               {"active_document_type", nullptr}}));
  // A positive pid shows that the script ran in a worker process, which the timeout test below
  // relies on.
  EXPECT_GT(repr["worker_pid"].get<int>(), 0);
  ordered_json body_json = body;
  body_json["return_mode"] = "json_safe";
  EXPECT_EQ(run_script(http, url_, body_json)["result_json"], ordered_json({0, "ok"}));
}

TEST_F(RunnerEndToEnd, ScriptFailuresAreReportedInsideA200) {
  // print is missing from the script's builtins, so calling it is a NameError like that of an
  // undefined name.
  ordered_json print = run_script(http, url_, {{"code", "def run(app):\n    print('x')\n"}});
  EXPECT_EQ(print["status"], "exec_error");
  EXPECT_EQ(print["exception_type"], "builtins.NameError");
  EXPECT_EQ(print["message"], "name 'print' is not defined");
  EXPECT_FALSE(print["traceback_tail"].get<std::string>().empty());

  // The module body runs without error here; the failure is raised because no run function exists
  // afterwards. The state is still read and returned.
  ordered_json no_run = run_script(http, url_, {{"code", "x = 1\n"}});
  EXPECT_EQ(no_run["exception_type"], "builtins.RuntimeError");
  EXPECT_EQ(no_run["message"], "agent code did not define run(app)");
  EXPECT_FALSE(no_run["state_after"].is_null());

  ordered_json imported = run_script(http, url_, {{"code", "import os\ndef run(app):\n    return 1\n"}});
  EXPECT_EQ(imported["status"], "exec_error");

  ordered_json member = run_script(http, url_, {{"code", "def run(app):\n    return app.NoSuchMember\n"}});
  EXPECT_EQ(member["exception_type"], "builtins.AttributeError");

  // 0x8002000e is COM's DISP_E_BADPARAMCOUNT, a wrong number of arguments. The answer writes it as
  // unsigned hex text, not as a negative integer.
  ordered_json count = run_script(http, url_, {{"code", "def run(app):\n    return app.Documents.Add(1, 2, 3, 4, 5)\n"}});
  EXPECT_EQ(count["exception_type"], "pywintypes.com_error");
  EXPECT_EQ(count["hresult"], "0x8002000e");
}

TEST_F(RunnerEndToEnd, LargeAndNonFiniteResults) {
  // The repr and the JSON value have separate limits. The full repr of 0 to 19999 is 128890
  // characters and is cut to 1000, yet all 20000 elements arrive in result_json and
  // result_truncated stays false, since it speaks of the JSON value.
  ordered_json large = run_script(http, url_, {{"code", "def run(app):\n    return list(range(20000))\n"},
                                               {"return_mode", "json_safe"}});
  ASSERT_EQ(large["status"], "pass") << large.dump().substr(0, 500);
  EXPECT_EQ(large["result_json"].size(), 20000u);
  EXPECT_FALSE(large["result_truncated"]);
  EXPECT_EQ(large["result_repr"].get<std::string>().size(), 1000u);

  // A JSON value that is too large is dropped whole instead of being cut, and the run still counts
  // as a pass.
  ordered_json huge = run_script(http, url_, {{"code", "def run(app):\n    return 'a' * 2000000\n"},
                                              {"return_mode", "json_safe"}});
  EXPECT_EQ(huge["status"], "pass");
  EXPECT_TRUE(huge["result_json"].is_null());
  EXPECT_TRUE(huge["result_truncated"]);

  // The raw answer is valid JSON without NaN or Infinity tokens.
  auto nan = http.post_json(url_ + "/v1/run", {{"code", "def run(app):\n    return [float('nan'), float('inf')]\n"},
                                               {"return_mode", "json_safe"}});
  // The search runs on the raw body, before any parsing. It is case sensitive, so the lower-case
  // nan and inf inside result_repr do not match.
  EXPECT_EQ(nan.body.find("NaN"), std::string::npos);
  EXPECT_EQ(nan.body.find("Infinity"), std::string::npos);
  EXPECT_EQ(nan.json()["result_repr"], "[nan, inf]");
  // One non-finite element makes the whole list null, not just that element.
  EXPECT_TRUE(nan.json()["result_json"].is_null());
}

TEST_F(RunnerEndToEnd, TimeOutKillsTheWorkerGroup) {
  ordered_json r = run_script(http, url_, {{"code", "def run(app):\n    while True:\n        pass\n"}, {"timeout_s", 1}});
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["message"], "timeout after 1s");
  const pid_t pid = r["worker_pid"].get<pid_t>();
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still count as
  // existing, so the worker must have been reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);
  // The service stays healthy and the next run works.
  EXPECT_EQ(run_script(http, url_, {{"code", "def run(app):\n    return 2\n"}})["status"], "pass");
}

TEST_F(RunnerEndToEnd, SetupStepsAndReset) {
  ordered_json part = http.post_json(url_ + "/v1/setup", {{"steps", {"close_all", "ensure_part_doc"}}}).json();
  EXPECT_TRUE(part["ok"]) << part.dump();
  EXPECT_EQ(part["state"]["open_documents"], 1);
  EXPECT_TRUE(part["state"]["active_document_present"]);
  // The part document from the call before is still active, so this step opens nothing and the
  // count stays 1.
  ordered_json twice = http.post_json(url_ + "/v1/setup", {{"steps", {"ensure_drawing_doc"}}}).json();
  EXPECT_EQ(twice["state"]["open_documents"], 1);  // any active document satisfies it
  // Documents opened through /v1/setup live on into a later run. The assembly step is satisfied by
  // the same part document, so the script counts 1.
  ordered_json run = run_script(http, url_, {{"code", "def run(app):\n    return app.Documents.Count\n"},
                                             {"setup", {"ensure_assembly_doc"}}, {"return_mode", "json_safe"}});
  EXPECT_EQ(run["result_json"], 1);
  ordered_json kept = http.post_json(url_ + "/v1/reset", {{"close_documents", false}}).json();
  EXPECT_EQ(kept["state"]["open_documents"], 1);
  // An empty object means the default, which closes the documents; they are kept only when
  // close_documents is false, as in the call before.
  ordered_json reset = http.post_json(url_ + "/v1/reset", ordered_json::object()).json();
  EXPECT_EQ(reset["state"]["open_documents"], 0);
  // An empty body is not the same as an empty object: it is refused with an answer that has a
  // "detail" key.
  EXPECT_EQ(http.post(url_ + "/v1/reset", "", {{"Content-Type", "application/json"}}).json().contains("detail"), true);
  // Step names are matched with their case, so Close_All is an unknown step.
  EXPECT_EQ(http.post_json(url_ + "/v1/setup", {{"steps", {"Close_All"}}}).status, 422);
}

TEST_F(RunnerEndToEnd, ARealScriptOpensAPartAddsASketchAndFillsTheTitleBlock) {
  // The script uses cast without importing it, so the runner has to supply that name. The sketch
  // count is read before and after Add, giving [0, 1], and the title block texts are fetched again
  // through stamp.Text after the update, so a write that did not stick would show.
  const std::string script = R"(def run(app):
    docs = app.Documents
    doc = docs.Add(4, True)
    doc3d = cast(doc, 'IZurazaDocument3D')
    part = doc3d.TopPart
    part.Name = 'Bracket'
    part.Marking = 'BRV.001'
    sketches = part.ModelContainer.Sketchs
    before = sketches.Count
    sketch = sketches.Add()
    sketch.Angle = 15.0
    sketch.Update()
    part.Update()
    drawing = docs.Add(1, True)
    sheets = drawing.LayoutSheets
    sheet = sheets.Item(0) if sheets.Count else sheets.Add()
    stamp = sheet.Stamp
    title = stamp.Text(1)
    title.Str = 'Bracket'
    designation = stamp.Text(2)
    designation.Str = part.Marking
    stamp.Update()
    return {
        'part': part.Name,
        'sketches': [before, sketches.Count],
        'angle': sketch.Angle,
        'title': stamp.Text(1).Str,
        'designation': stamp.Text(2).Str,
        'documents': docs.Count,
    }
)";
  ordered_json r = run_script(http, url_, {{"code", script}, {"setup", {"close_all"}}, {"return_mode", "json_safe"}});
  ASSERT_EQ(r["status"], "pass") << r.dump();
  EXPECT_EQ(r["result_json"]["part"], "Bracket");
  EXPECT_EQ(r["result_json"]["sketches"], ordered_json({0, 1}));
  EXPECT_EQ(r["result_json"]["angle"], 15.0);
  EXPECT_EQ(r["result_json"]["title"], "Bracket");
  // This text was set on the part and copied into the drawing by the script, so it proves a value
  // can travel between two documents.
  EXPECT_EQ(r["result_json"]["designation"], "BRV.001");
  EXPECT_EQ(r["result_json"]["documents"], 2);
  // Both documents outlive the script: the state is taken afterwards and still counts the part and
  // the drawing.
  EXPECT_EQ(r["state_after"]["open_documents"], 2);
  EXPECT_TRUE(r["state_after"]["active_document_present"]);
}

TEST_F(RunnerEndToEnd, Introspection) {
  // The name is trimmed and matched without regard to case, and the answer gives the proper
  // spelling.
  ordered_json iface = http.post_json(url_ + "/v1/introspect", {{"interface", "  iapplication "}}).json();
  EXPECT_EQ(iface["interface"], "IApplication");
  EXPECT_EQ(iface["source_typelib"], "ZurazaAPI7");
  EXPECT_GT(iface["count"].get<int>(), 5);
  EXPECT_TRUE(iface["object_type"].is_null());
  auto missing = http.post_json(url_ + "/v1/introspect", {{"interface", "INoSuchThing"}});
  EXPECT_EQ(missing.status, 404);
  // rfind with position 0 tests for a prefix, so whatever follows "not found" may change freely.
  EXPECT_EQ(missing.json()["error"]["message"].get<std::string>().rfind("interface 'INoSuchThing' not found", 0), 0u);
  auto neither = http.post_json(url_ + "/v1/introspect", ordered_json::object());
  EXPECT_EQ(neither.status, 422);
  EXPECT_EQ(neither.json()["error"]["message"], "either 'interface' or 'expression' is required");

  // An expression is evaluated against the running application, so an object type is known here,
  // unlike in the lookup by interface name.
  ordered_json live = http.post_json(url_ + "/v1/introspect", {{"expression", "app.Documents"}}).json();
  EXPECT_EQ(live["expression"], "app.Documents");
  EXPECT_FALSE(live["object_type"].is_null()) << live.dump();
  EXPECT_GT(live["count"].get<int>(), 0);

  // An expression that parses but raises is the caller's error too, answered in Python's words.
  const std::pair<const char*, std::string> raising[] = {
      {"1/0", "expression failed: ZeroDivisionError: division by zero"},
      {"app.NoSuch", "expression failed: AttributeError: 'IApplication' object has no attribute 'NoSuch'"},
      {"IApplication", "expression failed: NameError: name 'IApplication' is not defined"},
      {"open('/etc/passwd')", "expression failed: NameError: name 'open' is not defined"},
  };
  for (const auto& [expression, message] : raising) {
    auto answer = http.post_json(url_ + "/v1/introspect", {{"expression", expression}});
    EXPECT_EQ(answer.status, 422) << expression << ": " << answer.body;
    EXPECT_EQ(answer.json()["error"]["code"], "invalid_request") << expression;
    EXPECT_EQ(answer.json()["error"]["message"], message) << expression;
  }
  // The refused expressions must leave the route working.
  EXPECT_EQ(http.post_json(url_ + "/v1/introspect", {{"expression", "app.Documents"}}).json()["expression"],
            "app.Documents");

  // An expression that does not parse is the caller's error.
  for (const char* expression : {"app.(", "app.Documents[", "def", "\n  app\n app"}) {
    // Syntax errors have a prefix of their own, which tells them apart from the "expression
    // failed: " of an expression that parsed and then raised.
    auto bad = http.post_json(url_ + "/v1/introspect", {{"expression", expression}});
    EXPECT_EQ(bad.status, 422) << expression << ": " << bad.body;
    EXPECT_EQ(bad.json()["error"]["code"], "invalid_request") << expression;
    EXPECT_EQ(bad.json()["error"]["message"].get<std::string>().rfind("expression does not parse: ", 0), 0u)
        << bad.body;
  }
  // The description names the refusals of the route.
  const auto responses = http.get(url_ + "/openapi.json").json()["paths"]["/v1/introspect"]["post"]["responses"];
  for (const char* status : {"200", "401", "404", "409", "422", "503"}) EXPECT_TRUE(responses.contains(status)) << status;
}

TEST_F(RunnerEndToEnd, RefusalsOverHttp) {
  // The run blocks its caller until the 3 s limit, so it gets a thread and a client of its own
  // while the test goes on using http.
  auto busy_first = std::thread([this] {
    RunnerHttp slow(*service_);
    run_script(slow, url_, {{"code", "def run(app):\n    n = 0\n    while n < 10**9:\n        n += 1\n"}, {"timeout_s", 3}});
  });
  bool saw_busy = false;
  // Polls for at least 10 s (1000 waits of 10 ms) and stops at the first busy answer, so that the
  // next requests fall inside the run.
  for (int i = 0; i < 1000 && !saw_busy; ++i) {
    saw_busy = http.get(url_ + "/healthz").json()["busy"].get<bool>();
    if (!saw_busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(saw_busy);
  auto second = http.post_json(url_ + "/v1/run", {{"code", "def run(app): pass"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(http.post_json(url_ + "/v1/reset", ordered_json::object()).status, 409);
  // The long run has to be over before the checks below, or they could be answered 409 instead of
  // 413 and 422.
  busy_first.join();

  // One byte over the limit. The text is a plain Python comment, so its length is the only thing
  // to object to.
  auto big = http.post_json(url_ + "/v1/run", {{"code", std::string(500001, '#')}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["error"]["message"], "code exceeds 500000 bytes");
  auto bad = http.post_json(url_ + "/v1/run", {{"code", "x"}, {"timeout_s", 0}});
  EXPECT_EQ(bad.status, 422);
  // The keys are compared as a vector, so their order is checked too.
  EXPECT_EQ(keys_of(bad.json()), (std::vector<std::string>{"ok", "request_id", "error", "summary"}));
}

TEST_F(RunnerEndToEnd, HealthAndAdminState) {
  ordered_json h = http.get(url_ + "/healthz").json();
  EXPECT_TRUE(h["ok"]) << h.dump();
  EXPECT_TRUE(h["zuraza_reachable"]);
  // Leaving out the first letter accepts both Simulator and simulator.
  EXPECT_NE(h["application_name"].get<std::string>().find("imulator"), std::string::npos);
  // A field added to the health answer changes this count, and the test must be changed with it.
  EXPECT_EQ(keys_of(h).size(), 12u);
  EXPECT_EQ(http.get(url_ + "/v1/admin/state").status, 401);
  ordered_json state = http.get(url_ + "/v1/admin/state", service_->admin_header()).json();
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"ok", "zuraza_install", "request_id", "busy", "auth_required",
                                                       "admin_auth_required", "idle_timeout_s", "supervisor",
                                                       "active_worker_ids", "crash_count", "last_errors",
                                                       "degraded_reason", "busy_jobs", "limits", "sandbox"}));
  EXPECT_EQ(keys_of(state["zuraza_install"]).size(), 5u);
}

}  // namespace
}  // namespace runner_service::testing
