// Live runs against a scripted runner: what heals and what never does (the
// fake's request log shows every send), auto-repair of a missing setup
// step, and the check pipeline.
#include "brevane/client/fake_service.h"
#include "brevane/client/self_healing.h"
#include "brevane/net/wire/multipart.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace brevane::client {
namespace {

using testing::EnvLog;
using testing::FakeService;

const Json PASSED = {{"ok", true}, {"status", "pass"}, {"result_repr", "1"}};

// A failure told inside a run answer, with no HTTP error status passed. Message and traceback are
// separate because the stale-cache row has its marker text in the traceback and the dead-worker
// rows in the message.
Json failed(const std::string& message, const std::string& traceback = "") {
  return {{"ok", false}, {"status", "exec_error"}, {"message", message}, {"traceback_tail", traceback}};
}

net::Response error_body(int status, const std::string& message) {
  return net::json_response({{"ok", false}, {"error", {{"code", "internal_error"}, {"message", message}}}, {"summary", Json::object()}},
                            status);
}

// Answers the n-th run with the n-th scripted response (the last one repeats).
void script_runs(FakeService& runner, std::vector<net::Response> answers) {
  // Calls count from 1. With two answers, call 1 reads index 0, call 2 index 1, and call 3 is
  // capped to 2 and reads index 1 again. The list must not be empty: min(1, 0) - 1 wraps round in
  // size_t. The lambda holds its own copy, since the parameter is gone when requests arrive.
  runner.on("POST", "/v1/run", [answers](const net::Request&, int call) {
    return answers[std::min<std::size_t>(call, answers.size()) - 1];
  });
}

class RunsTest : public ::testing::Test {
 protected:
  RunsTest() : client_({.config = testing::settings(hosted_.url(), runner_.url()), .env = testing::test_env(log_)}) {
    runner_.on_json("POST", "/v1/admin/clear_gencache", {{"ok", true}, {"removed", true}});
  }
  std::size_t runs() const { return runner_.seen("POST", "/v1/run").size(); }
  std::size_t clears() const { return runner_.seen("POST", "/v1/admin/clear_gencache").size(); }

  // Members are built in declaration order, and client_ takes both URLs and log_ while it is
  // built, so it must stay last. It is also destroyed first, before the services and the log it
  // was given.
  FakeService hosted_;
  FakeService runner_;
  EnvLog log_;
  Client client_;
};

// The body is compared as raw text, so this fixes member order and spacing. It also shows that
// risk and return_mode are sent with default values when the call sets neither.
TEST_F(RunsTest, TheRunRequestCarriesItsMembersInOrder) {
  script_runs(runner_, {net::json_response(PASSED)});
  client_.run("code", {.setup = {"close_all"}, .timeout_s = 7});
  EXPECT_EQ(runner_.seen("POST", "/v1/run").at(0).body,
            R"({"code":"code","setup":["close_all"],"timeout_s":7,"risk":"read","return_mode":"repr"})");
  client_.run("code");
  EXPECT_NE(runner_.seen("POST", "/v1/run").at(1).body.find(R"("setup":["zuraza_running"])"), std::string::npos);
}

// One scripted conversation and its expected outcome. sends includes the first run, so 1 means no
// repeat and 3 means two. warnings is compared, in order, only when the run returns a result.
struct HealCase {
  std::string name;
  std::vector<net::Response> answers;
  std::size_t sends;
  std::size_t clears;
  std::vector<std::string> warnings;
  std::optional<int> error_status;  // the run fails with this status
  std::string risk = "read";
};

TEST_F(RunsTest, SelfHealingRepeatsOnlyRunnerFaults) {
  // Holds both gen_py and CLSIDToPackageMap. The row with gen_py alone is sent once and clears
  // nothing, so that word by itself is not enough.
  const std::string gen_py = "AttributeError: module 'win32com.gen_py' has no attribute 'CLSIDToPackageMap'";
  // The kind of fault, the place of its text and the script's risk decide about a repeat. A 502,
  // or a 500 that names a dead worker, is repeated, but a 503 with the same text is not. Fault
  // text inside result_repr does not count, as it may be the script's own output. Two faults in a
  // row are both healed: 502, dead worker, pass makes three sends and two equal warnings. A
  // mutating script still gets the cache cleared, but is sent once.
  const std::vector<HealCase> cases = {
      {"dead worker answer", {net::json_response(failed("worker died: returncode=-9")), net::json_response(PASSED)}, 2, 0,
       {WORKER_RESTARTED}, {}},
      {"no result", {net::json_response(failed("worker produced no result")), net::json_response(PASSED)}, 2, 0,
       {WORKER_RESTARTED}, {}},
      {"502 then pass", {net::text_response("bad gateway", 502), net::json_response(PASSED)}, 2, 0, {WORKER_RESTARTED}, {}},
      {"502 then dead worker", {error_body(502, "x"), net::json_response(failed("worker died: returncode=1")), net::json_response(PASSED)},
       3, 0, {WORKER_RESTARTED, WORKER_RESTARTED}, {}},
      {"500 naming a dead worker", {error_body(500, "worker died: returncode=3"), net::json_response(PASSED)}, 2, 0,
       {WORKER_RESTARTED}, {}},
      {"503 is never repeated", {error_body(503, "worker died: returncode=3")}, 1, 0, {}, 503},
      {"409 busy", {error_body(409, "runner is busy")}, 1, 0, {}, 409},
      {"stale COM cache", {net::json_response(failed("import failed", gen_py)), net::json_response(PASSED)}, 2, 1,
       {GEN_PY_RECOVERED}, {}},
      {"gen_py alone", {net::json_response(failed("No module named win32com.gen_py"))}, 1, 0, {}, {}},
      {"cache text in a passing result",
       {net::json_response({{"ok", true}, {"status", "pass"}, {"result_repr", "'gen_py CLSIDToPackageMap worker died'"}})}, 1, 0, {}, {}},
      {"dead-worker text in a failed script's result",
       {net::json_response({{"ok", false}, {"status", "check_error"}, {"result_repr", "'worker died'"}, {"message", "check failed"}})},
       1, 0, {}, {}},
      {"ok false but status pass", {net::json_response({{"ok", false}, {"status", "pass"}, {"message", "worker died: returncode=0"}})},
       1, 0, {}, {}},
      {"a query script heals", {net::text_response("bad gateway", 502), net::json_response(PASSED)}, 2, 0, {WORKER_RESTARTED}, {},
       "query"},
      {"a safe_read script heals", {net::json_response(failed("worker died: returncode=-9")), net::json_response(PASSED)}, 2, 0,
       {WORKER_RESTARTED}, {}, "safe_read"},
      // A script that may change the document is never run twice.
      {"dead worker, create", {net::json_response(failed("worker died: returncode=-9")), net::json_response(PASSED)}, 1, 0,
       {not_rerun_note("the runner's worker died", "create")}, {}, "create"},
      {"502, modify", {net::text_response("bad gateway", 502), net::json_response(PASSED)}, 1, 0, {}, 502, "modify"},
      {"stale COM cache, mutating", {net::json_response(failed("import failed", gen_py)), net::json_response(PASSED)}, 1, 1,
       {not_rerun_note("COM cache cleared", "mutating")}, {}, "mutating"},
  };
  for (const auto& c : cases) {
    // A new runner and log per row restart the call number at 1 and keep the counts of the rows
    // apart.
    FakeService runner;
    runner.on_json("POST", "/v1/admin/clear_gencache", {{"ok", true}});
    script_runs(runner, c.answers);
    EnvLog log;
    Client client({.config = testing::settings(hosted_.url(), runner.url()), .env = testing::test_env(log)});
    try {
      const RunResult run = client.run("def run(app):\n    return 1\n", {.risk = c.risk});
      EXPECT_FALSE(c.error_status) << c.name << ": no error";
      std::vector<std::string> warnings;
      for (const auto& w : run.warnings) warnings.push_back(w.get<std::string>());
      EXPECT_EQ(warnings, c.warnings) << c.name;
      // A script that may change the document keeps its first, failed result, and the feedback
      // must say that it was not rerun and name the risk.
      if (!reads_only(c.risk)) {
        EXPECT_NE(run.ok, true) << c.name;
        EXPECT_NE(run.feedback.value_or("").find("the script was not rerun: its risk is '" + c.risk + "'"), std::string::npos)
            << c.name << ": " << run.feedback.value_or("");
      }
    } catch (const BrevaneError& e) {
      EXPECT_EQ(e.status_code(), c.error_status) << c.name << ": " << e.what();
      // An HTTP error leaves no result to carry feedback, so the exception text must hold the note
      // instead. The 502 with risk modify takes this path.
      if (!reads_only(c.risk)) {
        EXPECT_NE(std::string(e.what()).find("the script was not rerun"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(runner.seen("POST", "/v1/run").size(), c.sends) << c.name;
    EXPECT_EQ(runner.seen("POST", "/v1/admin/clear_gencache").size(), c.clears) << c.name;
    for (double pause : log.pauses) EXPECT_EQ(pause, 0.25) << c.name;
  }
}

TEST_F(RunsTest, AFailingCacheClearFailsTheRun) {
  runner_.on_json("POST", "/v1/admin/clear_gencache", {{"ok", false}, {"error", {{"code", "unauthorized"}, {"message", "admin token required"}}}},
                  401);
  // The two marker words stand apart here and still count as a stale cache. The single answer
  // repeats, so an unwanted second send would be answered and would show in runs().
  script_runs(runner_, {net::json_response(failed("x", "gen_py ... CLSIDToPackageMap"))});
  try {
    client_.run("x");
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    EXPECT_EQ(e.status_code(), 401);
  }
  EXPECT_EQ(runs(), 1u);
}

TEST(RunWarnings, MergeKeepsExistingOnesFirstAndAddsNoTwin) {
  // The restart note equals one already present and is dropped; the cache note is new and goes to
  // the end, behind "other".
  const Json merged = add_run_warnings({{"warnings", {"runner worker restarted", "other"}}}, {WORKER_RESTARTED, GEN_PY_RECOVERED});
  EXPECT_EQ(merged["warnings"], Json({"runner worker restarted", "other", "gen_py auto-recovered"}));
  EXPECT_FALSE(add_run_warnings({{"ok", true}}, {}).contains("warnings"));
  // Twins are dropped only against notes that were there before the call. Two equal notes added
  // together both stay, which lets two restarts in one run show as two warnings.
  EXPECT_EQ(add_run_warnings(Json::object(), {WORKER_RESTARTED, WORKER_RESTARTED})["warnings"].size(), 2u);
}

TEST(SetupStepFromHints, FirstTextNamingAKnownStepDecides) {
  struct Case {
    std::vector<Json> hints;
    std::optional<std::string> prompt;
    std::optional<std::string> step;
  };
  // Hints are read in order, and the prompt only after them. In the first row one text names two
  // steps, and ensure_3d_doc wins although zuraza_running stands earlier. In the second,
  // ensure_part_doc is no known step, so the next hint decides and the prompt is not used.
  // Matching ignores case, and a hint that is not a string is passed over.
  const std::vector<Case> cases = {
      {{"call zuraza_running then ensure_3d_doc"}, std::nullopt, "ensure_3d_doc"},
      {{"open one with ensure_part_doc", "start zuraza_running"}, "ensure_3d_doc", "zuraza_running"},
      {{}, "Add ENSURE_3D_DOC to setup", "ensure_3d_doc"},
      {{"ensure_part_doc"}, "", std::nullopt},
      {{Json(42)}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_step_from_hints(c.hints, c.prompt), c.step);
}

class AutoRepairTest : public RunsTest {
 protected:
  // The repair prompt names no step, so a step that gets added must come from the hints.
  void classify_as(const std::string& failure_class, const Json& hints) {
    hosted_.on_json("POST", "/v1/runtime/classify",
                    {{"ok", true}, {"classification", {{"class", failure_class}, {"hints", hints}, {"repair_prompt", "add the step"}}}});
  }
  // run_file sends a multipart form, not the JSON body of run(), so the setup list is read as text
  // from a form field. run counts from 0, and at() throws if that send did not happen.
  std::string setup_sent(std::size_t run) const {
    const auto seen = runner_.seen("POST", "/v1/run").at(run);
    return net::parse_multipart_form(*seen.headers.get("content-type"), seen.body).get("setup")->data;
  }
  // Must be declared before script_, whose initialiser writes into it.
  testing_support::TempDir dir_;
  std::filesystem::path script_ = dir_.write("repair.py", "def run(app):\n    return app.ActiveDocument\n");
};

TEST_F(AutoRepairTest, AMissingStepIsAddedOnceAndRecorded) {
  script_runs(runner_, {net::json_response(failed("no active document")), net::json_response(PASSED)});
  classify_as("missing_setup", {"use ensure_3d_doc"});
  const RunResult repaired = client_.run_file(script_, {}, true);
  ASSERT_EQ(runs(), 2u);
  EXPECT_EQ(setup_sent(0), R"(["zuraza_running"])");
  // The added step goes behind the default one, so zuraza_running still comes first.
  EXPECT_EQ(setup_sent(1), R"(["zuraza_running", "ensure_3d_doc"])");
  EXPECT_EQ(repaired.status, "pass");
  // The record hangs on the second run's answer and keeps the failed first one, which the caller
  // would otherwise not see. It stores the service's whole classify answer, hence the doubled
  // member name below.
  const Json& record = repaired.raw["auto_repair"];
  EXPECT_EQ(record["applied"], true);
  EXPECT_EQ(record["setup_added"], "ensure_3d_doc");
  EXPECT_EQ(record["first_run"]["message"], "no active document");
  EXPECT_EQ(record["classification"]["classification"]["class"], "missing_setup");
  const Json sent = Json::parse(hosted_.seen("POST", "/v1/runtime/classify").at(0).body);
  EXPECT_EQ(sent["code"], "def run(app):\n    return app.ActiveDocument\n");
  EXPECT_TRUE(sent["task"].is_null());
}

TEST_F(AutoRepairTest, NothingToRepairReturnsTheFirstRun) {
  struct Case {
    std::string failure_class;
    Json hints;
    Json first;
    std::size_t classifications;
  };
  // Each row stops the repair at a different point: the run passed, so nothing is classified; the
  // step is already in the default setup; the hint names no known step; the class is not
  // missing_setup, although the hint would fit.
  const std::vector<Case> cases = {
      {"missing_setup", {"use ensure_3d_doc"}, PASSED, 0},
      {"missing_setup", {"start zuraza_running"}, failed("no app"), 1},
      {"missing_setup", {"ensure_part_doc"}, failed("no part"), 1},
      {"bad_cast", {"ensure_3d_doc"}, failed("cast"), 1},
  };
  // A running total, because hosted_ and its log serve all four rows: 0, 1, 2, 3.
  std::size_t classified = 0;
  for (const auto& c : cases) {
    FakeService runner;
    script_runs(runner, {net::json_response(c.first)});
    classify_as(c.failure_class, c.hints);
    EnvLog log;
    Client client({.config = testing::settings(hosted_.url(), runner.url()), .env = testing::test_env(log)});
    const RunResult run = client.run_file(script_, {}, true);
    EXPECT_EQ(runner.seen("POST", "/v1/run").size(), 1u) << c.failure_class << c.hints.dump();
    EXPECT_FALSE(run.raw.contains("auto_repair"));
    classified += c.classifications;
    EXPECT_EQ(hosted_.seen("POST", "/v1/runtime/classify").size(), classified);
  }
}

class CheckTest : public RunsTest {
 protected:
  CheckTest() {
    hosted_.on_json("POST", "/v1/context", {{"ok", true}, {"context", "CTX"}, {"feedback", "context fb"}});
    hosted_.on_json("POST", "/v1/runtime/classify",
                    {{"ok", true}, {"classification", {{"class", "exec_error"}, {"repair_prompt", "repair fb"}}}});
  }
  void verify_answers(const Json& answer) { hosted_.on_json("POST", "/v1/verify-code", answer); }
  testing_support::TempDir dir_;
  std::filesystem::path script_ = dir_.write("check.py", "def run(app):\n    return 1\n");
};

TEST_F(CheckTest, AFailingRunIsClassifiedWithTaskScriptAndContext) {
  verify_answers({{"ok", true}, {"request_id", "req_verify"}, {"feedback", "verify fb"}});
  script_runs(runner_, {net::json_response({{"ok", false}, {"status", "exec_error"}, {"request_id", "req_run"}, {"message", "run fb"}})});
  const CheckResult check = client_.check_file("list faces", script_);
  EXPECT_EQ(check.status, "fail");
  // The parts follow the order of the steps, context, verify, run, classify, with a blank line
  // between them.
  EXPECT_EQ(check.feedback, "context fb\n\nverify fb\n\nrun fb\n\nrepair fb");
  EXPECT_EQ(check.request_id, "req_verify");
  ASSERT_TRUE(check.classify_result);
  const Json sent = Json::parse(hosted_.seen("POST", "/v1/runtime/classify").at(0).body);
  EXPECT_EQ(sent["task"], "list faces");
  EXPECT_EQ(sent["code"], "def run(app):\n    return 1\n");
  EXPECT_EQ(sent["context"], "CTX");
  EXPECT_EQ(check.raw["run"]["message"], "run fb");
}

TEST_F(CheckTest, VerificationGatesTheRun) {
  verify_answers({{"ok", false}, {"feedback", "verify fb"}});
  const CheckResult rejected = client_.check_file("t", script_);
  EXPECT_EQ(rejected.status, "fail");
  EXPECT_EQ(runs(), 0u);
  // Steps that were skipped still have their member in raw, set to null.
  EXPECT_TRUE(rejected.raw["run"].is_null());
  EXPECT_TRUE(rejected.raw["classify"].is_null());

  verify_answers({{"request_id", "req_v"}});  // no "ok": not a failure
  script_runs(runner_, {net::json_response(PASSED)});
  const CheckResult passed = client_.check_file("t", script_);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(passed.status, "pass");
  EXPECT_FALSE(passed.classify_result);
  EXPECT_TRUE(hosted_.seen("POST", "/v1/runtime/classify").empty());

  verify_answers({{"ok", true}});
  const CheckResult offline = client_.check_file("t", script_, {.live = false});
  EXPECT_EQ(runs(), 1u) << "live false sends nothing to the runner";
  EXPECT_EQ(offline.status, "pass");
  EXPECT_EQ(offline.feedback, "context fb");
}

TEST_F(CheckTest, EmptyFeedbackEverywhereGivesNone) {
  // Replaces the fixture's answer, which has feedback. With no text from any step the result is an
  // empty optional, not an empty string.
  hosted_.on_json("POST", "/v1/context", {{"ok", true}});
  verify_answers({{"ok", true}});
  EXPECT_FALSE(client_.check_file("t", script_, {.live = false}).feedback);
}

}  // namespace
}  // namespace brevane::client
