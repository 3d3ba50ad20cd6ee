/*
 * Drives a RunnerService in process through its HTTP routes, with the ZURAZA gateway, the job
 * runners and the process exit replaced by fakes. The fixture's make() installs callbacks that
 * look up the fixture's members at call time, so a test can change a job's result between
 * requests. A request enters through an InProcessClient and may reach a fake; the test then checks
 * the answer and what the fakes recorded. Tests that need other options fill in RunnerOptions
 * themselves. Busy tests hold a run open with a Gate, which has to be released before the test
 * ends.
 */
#include "runner_service/app/runner_app.h"

#include "runner_service/app/fake_zuraza.h"
#include "runner_service/worker/job_worker.h"
#include "brevane/process/process_manager.h"
#include "brevane/net/app/in_process_client.h"
#include "testing/temp_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace runner_service::app {
namespace {

using brevane::net::Headers;
using brevane::net::InProcessClient;
using testing::FakeZuraza;

// ordered_json keeps insertion order, so comparing this vector with a literal list checks the
// order of the keys as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A job runner that waits until released, for busy tests.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags stay set once set. A gate therefore holds back runs only until the first release; a
  // later pass() goes straight through.
  bool entered = false, open = false;
  void wait_entered() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // Announces the entry before waiting, under the same lock. The test and the job wait on one
  // condition variable for different flags, hence notify_all and a predicate on each side.
  ordered_json pass() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {{"ran", true}, {"value_repr", "None"}};
  }
};

// The runner's callbacks capture this fixture, so a runner must be gone before the fixture is; the
// tests keep theirs as locals of the test body.
class RunnerAppTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeZuraza> zuraza = std::make_shared<FakeZuraza>();
  std::function<ordered_json(const std::string&, const std::vector<std::string>&, std::int64_t)> job =
      [](const std::string&, const std::vector<std::string>&, std::int64_t) {
        return ordered_json{{"ran", true}, {"value_repr", "[1, 2]"}, {"value_json", {1, 2}}, {"worker_pid", 7}};
      };
  // Stays null until the child runner is called, which lets a test prove that a request started no
  // child.
  ordered_json last_child_job;
  ordered_json child_answer = {{"ok", true}, {"result", {{"object_type", "CDispatch"}, {"members", ordered_json::array()}, {"count", 0}}}};
  std::atomic<int> exits{0};
  std::int64_t last_timeout = 0;
  ordered_json sandbox = nullptr;

  // The administrative routes' token, unless a test sets its own.
  static constexpr const char* ADMIN = "adm";
  const Headers admin_header{{"X-Admin-Token", ADMIN}};

  // Fills in the admin token only when the settings leave it unset, so a value a test chose itself
  // is kept. The sandbox record is handed over as it stands now, so set it before calling this;
  // job and child_answer may still change afterwards.
  std::unique_ptr<RunnerService> make(config::Settings settings = {}) {
    RunnerOptions options;
    if (!settings.ADMIN_TOKEN) settings.ADMIN_TOKEN = ADMIN;
    options.settings = settings;
    options.zuraza = zuraza;
    // Goes through the fixture's job member on each call rather than copying it, and notes the
    // timeout the runner decided on. The fourth argument is dropped, so jobs set by tests do not
    // see it.
    options.job_runner = [this](const std::string& code, const std::vector<std::string>& setup, std::int64_t t,
                                const std::string&) {
      last_timeout = t;
      return job(code, setup, t);
    };
    options.child_job_runner = [this](const ordered_json& j, std::int64_t) {
      last_child_job = j;
      return child_answer;
    };
    // Counts the exit instead of ending the process, which would take the whole test binary with
    // it.
    options.exit_process = [this](int) { ++exits; };
    options.install_snapshot = [] { return ordered_json{{"bin_dir", "/bin"}}; };
    options.sandbox = sandbox;
    return std::make_unique<RunnerService>(std::move(options));
  }
};

TEST_F(RunnerAppTest, PassingRunAnswersTheRunResponse) {
  auto runner = make();
  InProcessClient client(runner->app());
  auto r = client.post_json("/v1/run", {{"code", "def run(app):\n    return [1, 2]\n"}, {"return_mode", "json_safe"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const ordered_json body = r.json();
  EXPECT_EQ(keys_of(body).size(), 17u);
  EXPECT_TRUE(body["ok"]);
  EXPECT_EQ(body["status"], "pass");
  EXPECT_EQ(body["result_json"], ordered_json({1, 2}));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with the prefix. The same idiom is used throughout these tests.
  EXPECT_EQ(body["job_id"].get<std::string>().rfind("job_", 0), 0u);
  EXPECT_EQ(body["worker_id"], "wrk_000001");
  EXPECT_EQ(body["request_id"], r.headers.get("X-Request-ID").value());
  EXPECT_EQ(body["state_after"]["open_documents"], 0);  // the service-side fallback
  EXPECT_EQ(body["result_repr"], "[1, 2]");
  // repr mode leaves result_json null
  EXPECT_TRUE(client.post_json("/v1/run", {{"code", "x"}, {"job_id", "mine"}}).json()["result_json"].is_null());
  EXPECT_EQ(client.post_json("/v1/run", {{"code", "x"}, {"job_id", "mine"}}).json()["job_id"], "mine");
  client.post_json("/v1/run", {{"code", "x"}, {"timeout_s", 300}});
  // A timeout of 300 is accepted but cut to 120, the timeout_max_s that /healthz reports. The
  // multipart test sends 500, which is refused instead of cut.
  EXPECT_EQ(last_timeout, 120);
}

TEST_F(RunnerAppTest, RunRefusals) {
  config::Settings settings;
  settings.MAX_CODE_BYTES = 4;
  auto runner = make(settings);
  InProcessClient client(runner->app());
  auto error_of = [](const brevane::net::Response& r) { return r.json()["error"]; };

  // The limit counts bytes, not characters: these three letters take six bytes in UTF-8 and exceed
  // 4, while the two letters sent below take exactly 4 and pass, so the limit itself is still
  // allowed.
  auto big = client.post_json("/v1/run", {{"code", "ééé"}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error_of(big)["code"], "payload_too_large");
  EXPECT_EQ(error_of(big)["message"], "code exceeds 4 bytes");
  EXPECT_EQ(client.post_json("/v1/run", {{"code", "éé"}}).status, 200);

  // Three stages of reading a body, each with its own message: text that does not parse, JSON that
  // is not an object, and an object with a field of the wrong type. They share the status, the
  // code and the four top-level keys.
  const std::pair<std::string, std::string> bodies[] = {
      {"", "invalid JSON body: "}, {"[1]", "JSON body must be an object"}, {R"({"code": 5})", "[{"}};
  for (const auto& [text, prefix] : bodies) {
    auto r = client.post("/v1/run", text, "application/json");
    EXPECT_EQ(r.status, 422) << text;
    EXPECT_EQ(error_of(r)["code"], "invalid_request");
    EXPECT_EQ(error_of(r)["message"].get<std::string>().rfind(prefix, 0), 0u) << r.body;
    EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"ok", "request_id", "error", "summary"}));
  }
  // A multipart prefix in another letter case is read as JSON.
  auto odd = client.post("/v1/run", "x", "Multipart/form-data; boundary=b");
  EXPECT_EQ(error_of(odd)["message"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);
}

TEST_F(RunnerAppTest, MultipartRunForm) {
  auto runner = make();
  InProcessClient client(runner->app());
  std::vector<std::string> seen_setup;
  job = [&](const std::string& code, const std::vector<std::string>& setup, std::int64_t) {
    seen_setup = setup;
    return ordered_json{{"ran", true}, {"value_repr", code}};
  };
  // Builds a body with the boundary b. The third element of a part decides whether it carries a
  // filename, which is what makes it an upload: a part named file without one is refused below.
  // The line breaks are CRLF, and the blank line ends a part's headers.
  auto form = [](std::vector<std::tuple<std::string, std::string, bool>> parts) {
    std::string body;
    for (const auto& [name, value, file] : parts) {
      body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"" + (file ? "; filename=\"s.py\"" : "") +
              "\r\n\r\n" + value + "\r\n";
    }
    return body + "--b--\r\n";
  };
  const std::string type = "multipart/form-data; boundary=b";
  auto r = client.post("/v1/run", form({{"file", "def run(app): pass", true}, {"timeout_s", "45", false}, {"job_id", "", false}}), type);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["result_repr"], "def run(app): pass");
  // This form has no setup field, so the job receives the default step. The "[]" sent next
  // replaces that default with no steps at all.
  EXPECT_EQ(seen_setup, std::vector<std::string>{"zuraza_running"});
  EXPECT_EQ(r.json()["job_id"].get<std::string>().rfind("job_", 0), 0u);
  EXPECT_EQ(client.post("/v1/run", form({{"file", "x", true}, {"setup", "[]", false}}), type).status, 200);
  EXPECT_TRUE(seen_setup.empty());

  auto message = [&](const std::string& body) { return client.post("/v1/run", body, type).json()["error"]["message"].get<std::string>(); };
  EXPECT_EQ(message(form({{"file", "x", false}})), "multipart request must include a 'file' field");
  EXPECT_EQ(message(form({{"file", "x", true}, {"setup", "{}", false}})), "setup must be a JSON list");
  EXPECT_EQ(message(form({{"file", "x", true}, {"setup", "", false}})).rfind("setup must be a JSON list: ", 0), 0u);
  // The byte 0xFF cannot occur anywhere in UTF-8, so one such byte is enough to make the file
  // undecodable.
  EXPECT_EQ(message(form({{"file", "\xff", true}})).rfind("file must be valid UTF-8: ", 0), 0u);
  EXPECT_EQ(message(form({{"file", "x", true}, {"timeout_s", "500", false}})).rfind("[{", 0), 0u);
}

TEST_F(RunnerAppTest, SecondRunAndSetupResetAreRefusedWhileARunHoldsTheSlot) {
  Gate gate;
  job = [&](const std::string&, const std::vector<std::string>&, std::int64_t) { return gate.pass(); };
  auto runner = make();
  // The first request blocks until its job returns, so it needs its own thread. Use EXPECT, not
  // ASSERT, until the gate is released: an early return would leave this future's destructor
  // waiting for a run that nobody lets go.
  auto first = std::async(std::launch::async, [&] {
    InProcessClient client(runner->app());
    return client.post_json("/v1/run", {{"code", "x"}});
  });
  // Without this wait the second request could take the slot first. It would then block in the
  // gate on this thread, and release() would never be reached.
  gate.wait_entered();
  InProcessClient client(runner->app());
  auto second = client.post_json("/v1/run", {{"code", "x"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"]["code"], "runner_busy");
  EXPECT_EQ(second.json()["error"]["message"], "runner is busy");
  EXPECT_EQ(client.post_json("/v1/setup", ordered_json::object()).status, 409);
  EXPECT_EQ(client.post_json("/v1/reset", ordered_json::object()).status, 409);
  // The refused setup stopped before any step reached the application.
  EXPECT_TRUE(zuraza->s.applied.empty());
  auto health = client.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.json()["busy"]);
  gate.release();
  // Collecting the answer first matters: only then is the run known to be over, so /healthz must
  // report the slot as free.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_FALSE(client.get("/healthz").json()["busy"]);
}

TEST_F(RunnerAppTest, TokensGuardTheirOwnRoutesOnly) {
  config::Settings settings;
  settings.RUNNER_TOKEN = "secret";
  auto runner = make(settings);
  InProcessClient client(runner->app());
  auto r = client.post_json("/v1/run", {{"code", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"]["code"], "unauthorized");
  EXPECT_EQ(r.json()["error"]["message"], "invalid or missing X-Runner-Token");
  // The guard runs before the body is read.
  EXPECT_EQ(client.post("/v1/setup", "not json", "application/json").status, 401);
  // The trailing space makes this a different token; the offered value is compared as sent,
  // without trimming.
  EXPECT_EQ(client.post_json("/v1/run", {{"code", "x"}}, Headers{{"X-Runner-Token", "secret "}}).status, 401);
  EXPECT_EQ(client.post_json("/v1/run", {{"code", "x"}}, Headers{{"X-Runner-Token", "secret"}}).status, 200);
  // The runner token does not open the administrative routes.
  EXPECT_EQ(client.get("/v1/admin/state", Headers{{"X-Runner-Token", "secret"}}).status, 401);
  EXPECT_EQ(client.get("/v1/admin/state", admin_header).status, 200);
  auto health = client.get("/healthz").json();
  EXPECT_TRUE(health["auth_required"]);

  config::Settings admin;
  admin.ADMIN_TOKEN = "adm";
  auto other = make(admin);
  InProcessClient c2(other->app());
  EXPECT_EQ(c2.get("/v1/admin/state").json()["error"]["message"], "invalid or missing X-Admin-Token");
  EXPECT_EQ(c2.get("/v1/admin/state", Headers{{"X-Admin-Token", "adm"}}).status, 200);
  // Reset is not an administrative route: it passes here with no token because this runner has an
  // admin token but no runner token.
  EXPECT_EQ(c2.post_json("/v1/reset", ordered_json::object()).status, 200);

  // Without an admin token no request opens them.
  config::Settings none;
  none.ADMIN_TOKEN = "";
  auto closed = make(none);
  InProcessClient c3(closed->app());
  // The last of these offers the token that the fixture normally installs, showing that it has no
  // force on a runner configured otherwise.
  for (const Headers& offered : {Headers{}, Headers{{"X-Admin-Token", ""}}, Headers{{"X-Admin-Token", "adm"}}}) {
    EXPECT_EQ(c3.get("/v1/admin/state", offered).status, 401);
    EXPECT_EQ(c3.post("/v1/admin/clear_gencache", "", "application/json", offered).status, 401);
    EXPECT_EQ(c3.post("/v1/admin/shutdown", "", "application/json", offered).status, 401);
  }
  // Proves that the refused shutdown requests did not get as far as the exit callback.
  EXPECT_EQ(exits.load(), 0);
}

TEST_F(RunnerAppTest, IdsAndFrameworkErrors) {
  auto runner = make();
  InProcessClient client(runner->app());
  auto r = client.get("/healthz", Headers{{"X-Request-ID", "abc def!"}});
  // Characters that are not accepted are dropped from the caller's id and the rest is kept: the
  // space and the exclamation mark go, and the id is not replaced by a generated one.
  EXPECT_EQ(r.headers.get("X-Request-ID"), "abcdef");
  EXPECT_EQ(r.headers.get("X-Session-ID")->rfind("sess_", 0), 0u);
  auto missing = client.get("/nope");
  EXPECT_EQ(missing.status, 404);
  // An unknown path answers with a detail key, not the runner's own error object, yet it still
  // gets a generated request id in its headers.
  EXPECT_TRUE(missing.json().contains("detail"));
  EXPECT_EQ(missing.headers.get("X-Request-ID")->rfind("req_", 0), 0u);
  // A bad body on this route gives the detail form too, unlike /v1/run, which reports a bad body
  // in its error object.
  auto reset = client.post("/v1/reset", "", "application/json");
  EXPECT_EQ(reset.status, 422);
  EXPECT_EQ(keys_of(reset.json()), std::vector<std::string>{"detail"});
  // Step names are case-sensitive, and the list is checked before anything is applied, so the
  // application sees no step.
  auto steps = client.post_json("/v1/setup", {{"steps", {"Close_All"}}});
  EXPECT_EQ(steps.status, 422);
  EXPECT_TRUE(zuraza->s.applied.empty());
  EXPECT_EQ(runner_error_code(404), "invalid_request");
  EXPECT_EQ(runner_error_code(502), "internal_error");
  EXPECT_EQ(runner_error_code(503), "zuraza_unavailable");
  EXPECT_EQ(runner_error_code(400), "invalid_request");
}

TEST_F(RunnerAppTest, HealthWithAndWithoutTheComClient) {
  auto runner = make();
  InProcessClient client(runner->app());
  ordered_json h = client.get("/healthz").json();
  EXPECT_EQ(keys_of(h).size(), 12u);
  EXPECT_TRUE(h["ok"]);
  EXPECT_TRUE(h["zuraza_reachable"]);
  EXPECT_EQ(h["application_name"], "ZURAZA-3D (fake)");
  EXPECT_EQ(h["limits"], ordered_json({{"timeout_max_s", 120}, {"max_code_bytes", 500000}}));
  // The runner holds the same fake, so flipping a switch here takes effect on its next attach; no
  // new runner is needed.
  zuraza->s.attach_fails = true;
  h = client.get("/healthz").json();
  EXPECT_FALSE(h["ok"]);
  EXPECT_EQ(h["message"].get<std::string>().rfind("ZURAZA attach failed: com_error(", 0), 0u);
  // attach_fails is still set at this point. The message about the missing client shows that
  // availability is reported ahead of an attach failure.
  zuraza->s.com_missing = true;
  h = client.get("/healthz").json();
  EXPECT_FALSE(h["ok"]);
  EXPECT_EQ(h["message"], "pywin32 missing: No module named 'win32com'");
  EXPECT_TRUE(h["state"].is_null());
  auto setup = client.post_json("/v1/setup", ordered_json::object());
  EXPECT_EQ(setup.status, 503);
  EXPECT_EQ(setup.json()["error"]["code"], "zuraza_unavailable");
}

TEST_F(RunnerAppTest, RequiredSandboxWithAMissingLayerRefusesCode) {
  const ordered_json on = {{"active", true}, {"detail", ""}};
  // Only landlock is inactive, and the refusal below names that layer alone. The required and
  // complete entries are flags of the record and must not show up in the list of missing layers.
  sandbox = {{"required", true}, {"complete", false}, {"seccomp", on},
             {"landlock", {{"active", false}, {"detail", "the kernel has no Landlock (or it is off)"}}},
             {"rlimits", on}, {"no_new_privs", on}, {"user", on}};
  auto runner = make();
  InProcessClient client(runner->app());
  EXPECT_EQ(client.get("/healthz").json()["sandbox"], sandbox);
  EXPECT_EQ(client.get("/v1/admin/state", admin_header).json()["sandbox"], sandbox);
  // Both routes that execute a caller's code must be refused. The first pair spells out its type
  // because the list's element type is deduced from it; the second pair, in bare braces, offers
  // nothing to deduce from.
  for (const auto& [path, body] : {std::pair<std::string, ordered_json>{"/v1/run", {{"code", "def run(app): pass"}}},
                                   {"/v1/introspect", {{"expression", "app"}}}}) {
    auto r = client.post_json(path, body);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.json()["error"]["message"],
              "the worker sandbox is required (ZURAZA_RUNNER_SANDBOX=required) but these layers are missing: landlock");
  }
  // The refused introspection never reached the child runner, which would have stored its job
  // here.
  EXPECT_TRUE(last_child_job.is_null());
  // Not required: the same machine runs with the layers it has.
  sandbox["required"] = false;
  // The changed record reaches only a runner made after the change. Landlock is still inactive in
  // it, so the 200 comes from the required flag alone.
  auto relaxed = make();
  InProcessClient relaxed_client(relaxed->app());
  EXPECT_EQ(relaxed_client.post_json("/v1/run", {{"code", "def run(app): pass"}}).status, 200);
}

TEST_F(RunnerAppTest, HealthProbesOfAHungApplicationAreFewAndBounded) {
  // Each attach now sleeps four seconds and then throws, long enough for the sixteen requests
  // below to overlap.
  zuraza->s.attach_hang = std::chrono::milliseconds(4000);
  auto runner = make();
  InProcessClient client(runner->app());
  std::vector<std::future<ordered_json>> answers;
  for (int i = 0; i < 16; ++i) {
    // The requests share one client, held by reference. The futures are declared after it and so
    // are destroyed first, waiting for their threads while the client still exists.
    answers.push_back(std::async(std::launch::async, [&] { return client.get("/healthz").json(); }));
  }
  for (auto& answer : answers) {
    const ordered_json h = answer.get();
    EXPECT_FALSE(h["ok"]);
    EXPECT_FALSE(h["zuraza_reachable"]);
  }
  // One probe talks to the application at a time, however many ask.
  EXPECT_EQ(zuraza->s.most_attaching.load(), 1);
}

TEST_F(RunnerAppTest, SetupReportsFailedStepsAndResetClosesDocuments) {
  auto runner = make();
  InProcessClient client(runner->app());
  // The fake applies the steps in order: close_all brings the count to 0, then ensure_part_doc
  // finds none open and makes it 1.
  ordered_json ok = client.post_json("/v1/setup", {{"steps", {"close_all", "ensure_part_doc"}}}).json();
  EXPECT_TRUE(ok["ok"]);
  EXPECT_EQ(ok["state"]["open_documents"], 1);
  EXPECT_EQ(ok["steps"].size(), 2u);
  zuraza->s.add_fails = true;
  // close_all is needed for the failure to appear. One document is still open from the request
  // before, and with it the ensure step would be reported done without trying to add anything.
  ordered_json failed = client.post_json("/v1/setup", {{"steps", {"close_all", "ensure_drawing_doc"}}}).json();
  EXPECT_FALSE(failed["ok"]);
  EXPECT_EQ(failed["steps"][1]["outcome"], "failed");
  EXPECT_EQ(failed["state"]["open_documents"], 0);
  zuraza->s.documents = 3;
  // Reset leaves documents open only when told to: the count stays at 3 here, and the next
  // request, which does not mention close_documents, brings it to 0.
  EXPECT_EQ(client.post_json("/v1/reset", {{"close_documents", false}}).json()["state"]["open_documents"], 3);
  ordered_json reset = client.post_json("/v1/reset", {{"kill_hung_operations", true}}).json();
  EXPECT_EQ(keys_of(reset), (std::vector<std::string>{"ok", "request_id", "state"}));
  EXPECT_EQ(reset["state"]["open_documents"], 0);
}

TEST_F(RunnerAppTest, Introspection) {
  auto runner = make();
  InProcessClient client(runner->app());
  // Joins status and message so that one comparison checks both. Use it only for requests that
  // fail, since value() throws when the error entry is not an object.
  auto message = [&](const ordered_json& body) {
    auto r = client.post_json("/v1/introspect", body);
    return std::to_string(r.status) + " " + r.json()["error"].value("message", "");
  };
  EXPECT_EQ(message(ordered_json::object()), "422 either 'interface' or 'expression' is required");
  EXPECT_EQ(message({{"interface", "IMissing"}}), "404 interface 'IMissing' not found in any installed .tlb under /bin");
  // When both are given, the interface is looked up and the expression is merely echoed, so
  // object_type stays null.
  ordered_json both = client.post_json("/v1/introspect", {{"interface", "IApplication"}, {"expression", "app"}}).json();
  EXPECT_EQ(both["interface"], "IApplication");
  EXPECT_EQ(both["expression"], "app");
  EXPECT_TRUE(both["object_type"].is_null());
  EXPECT_TRUE(last_child_job.is_null());  // interface mode starts no child
  ordered_json expr = client.post_json("/v1/introspect", {{"interface", ""}, {"expression", "app.Documents"}}).json();
  EXPECT_EQ(expr["object_type"], "CDispatch");
  EXPECT_EQ(last_child_job["mode"], "introspect");
  EXPECT_EQ(last_child_job["expression"], "app.Documents");
  // The child's error_kind picks the status: setup gives 500, value 404, runtime 503 and other
  // 422. For other, the exception's name is the part of repr before the parenthesis, followed by
  // the message if there is one, so StopIteration() yields just StopIteration. A repr that does
  // not have that shape leaves the message alone. The last row, a timeout, has no error_kind and
  // ends as 500.
  const std::pair<ordered_json, std::string> failures[] = {
      {{{"ok", false}, {"error_kind", "setup"}, {"repr", "SetupFailed('x')"}}, "500 setup failed: SetupFailed('x')"},
      {{{"ok", false}, {"error_kind", "value"}, {"message", "bad"}}, "404 bad"},
      {{{"ok", false}, {"error_kind", "runtime"}, {"message", "no com"}}, "503 no com"},
      // An expression that raises is the caller's error, in Python's own words.
      {{{"ok", false}, {"error_kind", "other"}, {"message", "name 'open' is not defined"},
        {"repr", "NameError(\"name 'open' is not defined\")"}},
       "422 expression failed: NameError: name 'open' is not defined"},
      {{{"ok", false}, {"error_kind", "other"}, {"message", ""}, {"repr", "StopIteration()"}},
       "422 expression failed: StopIteration"},
      {{{"ok", false}, {"error_kind", "other"}, {"message", "odd"}, {"repr", "<odd repr>"}}, "422 expression failed: odd"},
      {{{"ran", false}, {"timeout", true}, {"message", "timeout after 30s"}}, "500 introspect failed: timeout after 30s"},
  };
  for (const auto& [answer, expected] : failures) {
    // The fixture's callback returns the current child_answer, so one runner serves every row.
    child_answer = answer;
    EXPECT_EQ(message({{"expression", "app"}}), expected);
  }
}

TEST_F(RunnerAppTest, AdminStateClearGencacheAndShutdown) {
  auto runner = make();
  InProcessClient client(runner->app());
  // Replacing job after make() works because the runner's callback looks the member up on each
  // call.
  job = [](const std::string&, const std::vector<std::string>&, std::int64_t) {
    return ordered_json{{"ran", false}, {"worker_crashed", true}, {"message", "worker died: returncode=1; stderr="}};
  };
  // Five crashes are enough to degrade the runner. The sixth request is refused with 503 without
  // starting a job, which is why the count checked below is 5 and not 6.
  for (int i = 0; i < 5; ++i) client.post_json("/v1/run", {{"code", "x"}});
  auto degraded = client.post_json("/v1/run", {{"code", "x"}});
  EXPECT_EQ(degraded.status, 503);
  EXPECT_EQ(keys_of(degraded.json()),
            (std::vector<std::string>{"ok", "error", "reason", "last_errors", "hint", "message", "request_id"}));
  EXPECT_EQ(client.get("/healthz").json()["degraded_reason"], "worker_crash_loop");
  ordered_json state = client.get("/v1/admin/state", admin_header).json();
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"ok", "zuraza_install", "request_id", "busy", "auth_required",
                                                       "admin_auth_required", "idle_timeout_s", "supervisor",
                                                       "active_worker_ids", "crash_count", "last_errors",
                                                       "degraded_reason", "busy_jobs", "limits", "sandbox"}));
  EXPECT_EQ(state["crash_count"], 5);
  // The fake names no gencache folder, so nothing is removed and the path is null. The call still
  // ends the degraded state, as the next health answer shows.
  ordered_json cleared = client.post("/v1/admin/clear_gencache", "", "application/json", admin_header).json();
  EXPECT_EQ(cleared["removed"], false);
  EXPECT_TRUE(cleared["path"].is_null());
  EXPECT_TRUE(client.get("/healthz").json()["degraded_reason"].is_null());
  EXPECT_EQ(exits.load(), 0);
  EXPECT_TRUE(client.post("/v1/admin/shutdown", "", "application/json", admin_header).json()["ok"]);
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(RunnerAppTest, RecordsAScriptWritesItselfAreRunErrorsNeverCrashesOr500s) {
  const ordered_json state = zuraza->connect()->state();
  // The 7 is a marker: the fake has no documents open, so a state_after taken from the script's
  // record would differ from the state read above.
  const std::string ok_record =
      R"({"ran": true, "value_repr": "1", "value_json": 1, "exception_type": null, "message": null, "hresult": null, )"
      R"("traceback_tail": null, "timeout": false, "setup_error": false, "state_after": {"open_documents": 7}})";
  // The records are wrong in different ways: two valid ones where one is expected, one whose
  // value_repr, message and state_after have the wrong types, and one that claims a worker crash
  // from inside the script.
  const std::pair<const char*, std::string> channels[] = {
      {"a record, then the child's own", "__RESULT__" + ok_record + "\n__RESULT__" + ok_record + "\n"},
      {"wrong types", R"(__RESULT__{"ran": true, "value_repr": 1, "value_json": 1, "exception_type": null, )"
                      R"("message": 5, "hresult": null, "traceback_tail": null, "timeout": false, )"
                      R"("setup_error": false, "state_after": "seven"})"
                      "\n"},
      {"worker_crashed", "__RESULT__{\"ran\": true, \"worker_crashed\": true}\n"},
  };
  for (const auto& [what, channel] : channels) {
    // The shell stands in for the worker's child and writes the channel text to descriptor 3. The
    // format '%s' keeps printf from interpreting backslashes or percent signs in the text, and the
    // single quotes mean that a channel must not contain one. The final "sh" becomes $0, so
    // further arguments do not alter the script.
    worker::WorkerLaunch launch{{"/bin/sh", "-c", "printf '%s' '" + channel + "' >&3", "sh"},
                                std::filesystem::temp_directory_path(),
                                brevane::process_manager::current_environment()};
    // Supplies the state for the answer when the record cannot be used; state_after is compared
    // with it below.
    launch.read_state = [this] { return zuraza->connect()->state(); };
    auto worker = std::make_shared<worker::JobWorker>(std::move(launch));
    RunnerOptions options;
    options.zuraza = zuraza;
    options.job_runner = [worker](const std::string& code, const std::vector<std::string>& setup, std::int64_t t,
                                  const std::string& mode) { return worker->run_job(code, setup, t, mode); };
    options.exit_process = [](int) {};
    RunnerService runner(std::move(options));
    InProcessClient client(runner.app());
    const auto answer = client.post_json("/v1/run", {{"code", "x"}});
    ASSERT_EQ(answer.status, 200) << what << answer.body;
    EXPECT_EQ(answer.json()["status"], "exec_error") << what;
    EXPECT_EQ(answer.json()["exception_type"], "runner_service.InvalidWorkerResult") << what;
    EXPECT_EQ(answer.json()["state_after"], state) << what;
    // A bad record is the run's own error. If it counted as a crash, a script could push the
    // runner into its degraded state.
    EXPECT_EQ(runner.supervisor().snapshot()["crash_count"], 0) << what;
  }
}

TEST_F(RunnerAppTest, AJobTheRunnerCannotStartIsItsOwn503NotACrash) {
  // With a limit of 1, a single failure wrongly counted as a crash would degrade the runner, and
  // the later rounds of the loop would get a different answer.
  auto runner = make(config::Settings{.CRASH_LOOP_MAX = 1});
  InProcessClient client(runner->app());
  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not convert to the job's function type.
  job = [](const std::string&, const std::vector<std::string>&, std::int64_t) -> ordered_json {
    throw worker::JobNotStarted("cannot create the job file: No space left on device");
  };
  for (int i = 0; i < 3; ++i) {
    const auto answer = client.post_json("/v1/run", {{"code", "x"}});
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json()["error"]["code"], JOB_NOT_STARTED_CODE);
    EXPECT_EQ(answer.json()["error"]["message"], "job not started: cannot create the job file: No space left on device");
  }
  EXPECT_EQ(runner->supervisor().snapshot()["crash_count"], 0);
  EXPECT_TRUE(client.get("/healthz").json()["degraded_reason"].is_null());
}

TEST_F(RunnerAppTest, AnIntrospectionTheRunnerCannotStartIsItsOwn503Too) {
  RunnerOptions options;
  options.zuraza = zuraza;
  // The options are filled in by hand because the callback that make() installs can only return
  // child_answer, not throw.
  options.child_job_runner = [](const ordered_json&, std::int64_t) -> ordered_json {
    throw worker::JobNotStarted("cannot create the job folder: Permission denied");
  };
  options.exit_process = [](int) {};
  RunnerService runner(std::move(options));
  InProcessClient client(runner.app());
  const auto answer = client.post_json("/v1/introspect", {{"expression", "app"}});
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json()["error"]["code"], JOB_NOT_STARTED_CODE);
  // This error too passes through the layer that stamps request ids on answers.
  EXPECT_TRUE(answer.headers.get("X-Request-ID").has_value());
}

TEST_F(RunnerAppTest, EventLinesCarryTheRunsExtras) {
  // Declared before the runner, so the folder is removed only after the runner that writes into it
  // is gone.
  testing_support::TempDir logs;
  RunnerOptions options;
  options.settings.MAX_CODE_BYTES = 10;
  options.zuraza = zuraza;
  options.job_runner = [](const std::string&, const std::vector<std::string>&, std::int64_t, const std::string&) {
    return ordered_json{{"ran", true}};
  };
  options.event_log = serve::events::EventLog(logs.path(), true);
  options.exit_process = [](int) {};
  RunnerService runner(std::move(options));
  InProcessClient client(runner.app());
  client.post_json("/v1/run", {{"code", "x"}, {"risk", "modify"}, {"job_id", "j1"}});
  // Eleven bytes against a limit of ten, the smallest size that is refused. The refusal is logged
  // as well, giving three lines for three requests.
  client.post_json("/v1/run", {{"code", std::string(11, 'x')}});
  client.get("/healthz");
  std::vector<ordered_json> lines;
  std::ifstream in(logs.path() / "runner_events.jsonl");
  // The runner is still alive while the file is read, so a request's line has to be on disk by the
  // time its answer returns, not only at shutdown.
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["endpoint"], "/v1/run");
  EXPECT_EQ(lines[0]["job_id"], "j1");
  // The request's risk value is logged under backend, and with modify the summary also marks the
  // run as mutating.
  EXPECT_EQ(lines[0]["backend"], "modify");
  EXPECT_EQ(lines[0]["code_sha256"].get<std::string>().rfind("sha256:", 0), 0u);
  EXPECT_EQ(lines[0]["summary"]["mutating"], true);
  EXPECT_TRUE(lines[0]["summary"].contains("status"));  // the run's own outcome
  EXPECT_EQ(lines[1]["status"], "error");
  // The log holds the HTTP status as text here, not the payload_too_large code that the response
  // body carries.
  EXPECT_EQ(lines[1]["error_code"], "413");
  EXPECT_TRUE(lines[1]["job_id"].is_null());  // refused before the extras
  EXPECT_EQ(lines[2]["endpoint"], "/healthz");
}

TEST_F(RunnerAppTest, LoopbackGuardRefusesForeignHostsAndOrigins) {
  // Built by hand because make() does not set loopback_only.
  auto runner = [&] {
    RunnerOptions options;
    options.zuraza = zuraza;
    options.loopback_only = true;
    options.exit_process = [](int) {};
    return std::make_unique<RunnerService>(std::move(options));
  }();
  InProcessClient client(runner->app());
  EXPECT_EQ(client.get("/healthz", Headers{{"Host", "evil.example:80"}}).status, 403);
  // The Host is a loopback address and would pass alone; the foreign Origin is enough to refuse
  // the request.
  EXPECT_EQ(client.get("/healthz", Headers{{"Host", "127.0.0.1:9"}, {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(client.get("/healthz", Headers{{"Host", "localhost:9"}}).status, 200);
}

TEST_F(RunnerAppTest, HealthProbesDoNotKeepTheRunnerAlive) {
  config::Settings settings;
  settings.IDLE_TIMEOUT_S = 1;
  auto runner = make(settings);
  InProcessClient client(runner->app());
  // Probes every 50 ms for at most about ten seconds. If a probe counted as activity, the
  // one-second idle time would keep restarting and the exit would not come.
  for (int i = 0; i < 200 && exits.load() == 0; ++i) {
    client.get("/healthz");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(RunnerAppTest, IdleExitWaitsForABusyRunner) {
  config::Settings settings;
  settings.IDLE_TIMEOUT_S = 1;
  // Declared before the runner so that it outlives it; the job refers to the gate until the run is
  // over.
  Gate gate;
  job = [&](const std::string&, const std::vector<std::string>&, std::int64_t) { return gate.pass(); };
  auto runner = make(settings);
  InProcessClient client(runner->app());  // starts the watchdog
  auto run = std::async(std::launch::async, [&] {
    InProcessClient c(runner->app());
    return c.post_json("/v1/run", {{"code", "x"}});
  });
  gate.wait_entered();
  // Two and a half seconds is more than twice the idle timeout, so a watchdog that ignored the
  // running job would have fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(exits.load(), 0);  // more than the timeout passed, but a run is in flight
  gate.release();
  EXPECT_EQ(run.get().status, 200);
  // With the run finished, the idle exit is due. The loop allows up to five seconds for it, and
  // the check after it expects exactly one exit.
  for (int i = 0; i < 100 && exits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace runner_service::app
