/*
 * Checks how passing runs in the runner's event log become rows of the validation file. A run is
 * selected by endpoint, event status and recorded verdict, then paired with an event of the hosted
 * log that names its endpoint, and written unless it is already there. The tests fill both logs
 * through the real EventLog or with raw lines, promote, and read the rows back. Most call the
 * library directly; the concurrency and command line tests start the built executable.
 */
#include "scripts/promote_runs/promote_runs.h"

#include "brevane/text/json_text.h"
#include "scripts/tool_run.h"
#include "serve/foundation/events.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace scripts::promote_runs;
using serve::events::code_hash;
using serve::events::EventFields;
using serve::events::EventLog;
using testing_support::read_file;
using testing_support::run_tool;
using testing_support::TempDir;

namespace {

// Two different digests let a test tell a match by code from a match by session alone.
const std::string CODE = *code_hash("def run(app):\n    return app.Visible\n");
const std::string OTHER_CODE = *code_hash("def run(app):\n    pass\n");

// A run event as the runner's request pipeline writes it, with the run's
// own verdict in its summary.
EventFields run_fields(std::optional<std::string> rid, std::optional<std::string> job, std::optional<std::string> code,
                       const std::string& verdict = "pass") {
  return {.request_id = rid, .session_id = "sess_a", .job_id = job, .backend = "read_only", .code_sha256 = code,
          .summary = {{"mutating", false}, {"status", verdict}}};
}

// Holds one set of logs and the validation path in a temporary folder. The folder comes first
// because the other members are built from its path. Nothing here creates the validation file's
// folder, so a test can see whether promotion did.
struct Logs {
  TempDir dir;
  EventLog log{dir.path() / "logs", true};
  std::filesystem::path validation = dir.path() / "kb" / "graph" / "validation_results.jsonl";

  void run(std::string_view endpoint, std::string_view status, const EventFields& fields) const {
    log.log_event("runner", endpoint, status, 120.0, fields);
  }
  void hosted(std::string_view endpoint, const EventFields& fields) const {
    log.log_event("hosted", endpoint, "ok", 3.0, fields);
  }
  // Appends text unchanged, which lets a test write broken lines or fixed time stamps that
  // log_event would not produce. It creates the folder itself because it may be the first write to
  // that log.
  void raw(std::string_view service, const std::string& text) const {
    std::filesystem::create_directories(log.log_path(service).parent_path());
    std::ofstream(log.log_path(service), std::ios::app) << text;
  }
  PromotionSummary promote() const {
    return promote_runs({log.log_path("runner"), log.log_path("hosted"), validation});
  }
  // Parsing throws on a line that is not JSON, so reading the rows also checks that each line is
  // whole.
  std::vector<Json> rows() const {
    std::vector<Json> out;
    std::istringstream in(read_file(validation));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

// Skips the first seven characters of the digest and takes the next sixteen, the part that appears
// in capability_id.
std::string prefix16(const std::string& digest) { return digest.substr(7, 16); }

}  // namespace

TEST(PromoteRuns, PromotesPassingRunsOfTheRunnerAndTheCombinedServer) {
  Logs logs;
  logs.hosted("/ctx/v1/verify-code", {.request_id = "req_1", .session_id = "sess_a", .backend = "stubs",
                                      .code_sha256 = CODE});
  logs.run("/v1/run", "ok", run_fields("req_1", "job_1", CODE));
  // An empty line, broken JSON and JSON that is not an object are passed over without stopping the
  // promotion.
  logs.raw("runner", "\n{oops\n[1, 2]\n");
  logs.run("/run/v1/run", "ok", run_fields("req_2", "job_2", OTHER_CODE));    // combined server
  logs.run("/v1/run", "ok", run_fields("req_3", "job_3", CODE, "exec_error"));  // answered, but the script failed
  logs.run("/v1/run", "error", run_fields("req_4", "job_4", CODE));
  // The endpoint has to match in full; one more letter makes it a different request.
  logs.run("/v1/runs", "ok", run_fields("req_5", "job_5", CODE));
  logs.run("/v1/run", "ok", {.request_id = "req_6", .code_sha256 = CODE});  // no recorded verdict
  // A passing run needs neither a job id nor a code hash to be promoted.
  logs.run("/v1/run", "ok", run_fields("req_7", std::nullopt, std::nullopt));

  const auto summary = logs.promote();
  // The three are req_1, req_2 and req_7.
  EXPECT_EQ(summary.runner_passes, 3);
  EXPECT_EQ(summary.promoted, 3);
  EXPECT_EQ(summary.skipped_existing, 0);
  EXPECT_EQ(summary.to_json().dump(),
            Json({{"promoted", 3}, {"skipped_existing", 0}, {"runner_passes", 3},
                  {"runner_log", logs.log.log_path("runner").string()},
                  {"hosted_log", logs.log.log_path("hosted").string()},
                  {"validation_file", logs.validation.string()}})
                .dump());

  const std::string text = read_file(logs.validation);
  const std::string first_line = text.substr(0, text.find('\n'));
  // The time is set when the event is logged, so it is read from the row and put into the expected
  // text.
  const std::string runner_ts = logs.rows()[0]["timestamp"];
  // Comparing the raw line instead of parsed values also fixes the key order and the spacing.
  EXPECT_EQ(first_line,
            "{\"capability_id\": \"live_pass:/ctx/v1/verify-code:" + prefix16(CODE) + ":job_1\", \"code_sha256\": \"" +
                CODE + "\", \"hosted_backend\": \"stubs\", \"hosted_endpoint\": \"/ctx/v1/verify-code\", "
                "\"hresult\": null, \"job_id\": \"job_1\", \"zuraza_version\": null, \"message\": \"Live runner pass "
                "job=job_1 code=" + CODE + " hosted=/ctx/v1/verify-code\", \"request_id\": \"req_1\", \"result\": "
                "\"ok\", \"session_id\": \"sess_a\", \"timestamp\": \"" + runner_ts + "\", \"validation_context\": "
                "\"promoted from durable event logs\"}");
  const auto rows = logs.rows();
  // Matched by session alone: the newest hosted event of sess_a.
  EXPECT_EQ(rows[1]["capability_id"], "live_pass:/ctx/v1/verify-code:" + prefix16(OTHER_CODE) + ":job_2");
  // This run has neither code nor job, so the id says no-code and ends in the request id.
  EXPECT_EQ(rows[2]["capability_id"], "live_pass:/ctx/v1/verify-code:no-code:req_7");
  // A missing value is written as the word None in the message but as null in its own field.
  EXPECT_EQ(rows[2]["message"], "Live runner pass job=None code=None hosted=/ctx/v1/verify-code");
  EXPECT_EQ(rows[2]["job_id"], nullptr);
}

TEST(PromoteRuns, HostedMatchPrefersRequestIdThenSessionAndCode) {
  Logs logs;
  // The order matters, since among equally good matches the later entry counts as the newer one.
  std::vector<Json> hosted = {
      Json{{"request_id", "r1"}, {"endpoint", "/old"}},
      Json{{"request_id", "r1"}, {"endpoint", "/v1/verify-code"}},
      Json{{"session_id", "s"}, {"code_sha256", "c"}, {"endpoint", "/v1/context"}},
      Json{{"session_id", "s"}, {"endpoint", "/v1/lookup"}},
  };
  const auto endpoint_of = [&](const Json& run) {
    const Json* match = match_hosted(run, hosted);
    return match ? (*match)["endpoint"].get<std::string>() : "none";
  };
  // Both r1 entries fit, and the later one wins over /old.
  EXPECT_EQ(endpoint_of({{"request_id", "r1"}, {"session_id", "s"}, {"code_sha256", "c"}}), "/v1/verify-code");
  // No entry has r9, so session and code decide. This beats /v1/lookup, which is newer but shares
  // only the session.
  EXPECT_EQ(endpoint_of({{"request_id", "r9"}, {"session_id", "s"}, {"code_sha256", "c"}}), "/v1/context");
  // Code x fits nothing, so the newest entry of the session is taken.
  EXPECT_EQ(endpoint_of({{"session_id", "s"}, {"code_sha256", "x"}}), "/v1/lookup");
  // Equal code without a session is not enough for a match.
  EXPECT_EQ(endpoint_of({{"request_id", "r9"}, {"code_sha256", "c"}}), "none");

  // Without a hosted event the row is still built, with live_run in place of the endpoint in its
  // id.
  const Json no_match = validation_row({{"job_id", "j"}, {"ts", "t"}}, nullptr);
  EXPECT_EQ(no_match["capability_id"], "live_pass:live_run:no-code:j");
  EXPECT_EQ(no_match["message"], "Live runner pass job=j code=None hosted=None");
  EXPECT_EQ(no_match["hosted_endpoint"], nullptr);
  EXPECT_EQ(no_match["hosted_backend"], nullptr);
}

TEST(PromoteRuns, EachRunIsPromotedOnceAndRunsWithoutIdsStaySeparate) {
  Logs logs;
  // Two runs without job or request id, same code: they differ only in time.
  logs.raw("runner",
           R"({"ts": "2026-01-01T10:00:00.000001Z", "endpoint": "/v1/run", "status": "ok", "code_sha256": ")" + CODE +
               R"(", "session_id": null, "summary": {"status": "pass"}})" "\n" +
               R"({"ts": "2026-01-01T10:00:05.000001Z", "endpoint": "/v1/run", "status": "ok", "code_sha256": ")" +
               CODE + R"(", "session_id": null, "summary": {"status": "pass"}})" "\n");
  logs.run("/v1/run", "ok", run_fields("req_1", "job_1", CODE));
  EXPECT_EQ(logs.promote().promoted, 3);
  const std::string after_first = read_file(logs.validation);

  // Unchanged logs: nothing new, file untouched.
  auto again = logs.promote();
  EXPECT_EQ(again.promoted, 0);
  EXPECT_EQ(again.skipped_existing, 3);
  EXPECT_EQ(read_file(logs.validation), after_first);

  // A newer hosted event of the session re-matches job_1 to another
  // endpoint; it is still the same run.
  logs.hosted("/v1/lookup", {.request_id = "req_other", .session_id = "sess_a"});
  EXPECT_EQ(logs.promote().promoted, 0);
  EXPECT_EQ(read_file(logs.validation), after_first);
}

TEST(PromoteRuns, ExistingRowsBlockByIdAndMissingFilesAreEmpty) {
  Logs logs;
  const auto none = logs.promote();
  EXPECT_EQ(none.runner_passes + none.promoted + none.skipped_existing, 0);
  // With nothing to promote, not even the folder of the validation file is created.
  EXPECT_FALSE(std::filesystem::exists(logs.validation.parent_path()));

  logs.run("/v1/run", "ok", run_fields("req_1", "job_1", CODE));
  logs.run("/v1/run", "ok", run_fields("req_2", "job_2", CODE));
  const std::string blocked = "live_pass:/ctx/v1/verify-code:" + prefix16(CODE) + ":job_1";
  // Gives both runs the endpoint that the blocked id contains; without it their ids would hold
  // live_run and job_1 would not be blocked.
  logs.hosted("/ctx/v1/verify-code", {.session_id = "sess_a"});
  std::filesystem::create_directories(logs.validation.parent_path());
  // The first row carries no job or request id, so only its capability_id can block job_1. The
  // rows with an empty id or none block nothing.
  std::ofstream(logs.validation) << R"({"capability_id": ")" << blocked << R"(", "result": "ok"})" "\n"
                                 << R"({"capability_id": "", "result": "ok"})" "\n{\"result\": \"fail\"}\n";
  const auto summary = logs.promote();
  EXPECT_EQ(summary.promoted, 1);
  EXPECT_EQ(summary.skipped_existing, 1);
  EXPECT_EQ(logs.rows().back()["job_id"], "job_2");

  // The byte 0xff cannot occur in UTF-8. Unlike a line of broken JSON, it makes the whole
  // promotion fail.
  logs.raw("hosted", "\xff\n");
  EXPECT_THROW(logs.promote(), std::exception);
}

TEST(PromoteRuns, ConcurrentPromotionsWriteEachRunOnce) {
  Logs logs;
  constexpr int RUNS = 400;
  for (int i = 0; i < RUNS; ++i) {
    logs.run("/v1/run", "ok", run_fields("req_" + std::to_string(i), "job_" + std::to_string(i), CODE));
  }
  const std::vector<std::string> args = {"--runner-log", logs.log.log_path("runner").string(), "--hosted-log",
                                         logs.log.log_path("hosted").string(), "--validation-file",
                                         logs.validation.string()};
  std::vector<std::thread> workers;
  // The vector has its full size before the threads start, so each writes its own element and no
  // lock is needed. A worker that never stored a result would leave -1 and fail the check.
  std::vector<int> statuses(8, -1);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, i] {
      statuses[i] = run_tool(PROMOTE_RUNS_TO_VALIDATION_EXE, args, logs.dir.path()).returncode;
    });
  }
  for (auto& worker : workers) worker.join();
  for (int status : statuses) EXPECT_EQ(status, 0);
  // Eight separate processes read the same 400 runs, so without exclusion between processes there
  // could be up to 3200 rows.
  EXPECT_EQ(logs.rows().size(), static_cast<std::size_t>(RUNS));
}

TEST(PromoteRuns, CommandLineOutputsDefaultsAndUsage) {
  Logs logs;
  logs.run("/v1/run", "ok", run_fields("req_1", "job_1", CODE));
  const std::map<std::string, std::string> env = {{"ZURAZA_LOG_DIR", (logs.dir.path() / "logs").string()},
                                                  {"ZURAZA_KB", (logs.dir.path() / "kb").string()}};
  // An empty path counts as not given, so the log is found through ZURAZA_LOG_DIR and the
  // validation file through ZURAZA_KB.
  auto first = run_tool(PROMOTE_RUNS_TO_VALIDATION_EXE, {"--runner-log", ""}, logs.dir.path(), env);
  ASSERT_EQ(first.returncode, 0) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, "promoted=1 skipped_existing=0 runner_passes=1\n");
  EXPECT_EQ(logs.rows().size(), 1u);

  auto json = run_tool(PROMOTE_RUNS_TO_VALIDATION_EXE, {"--json-out"}, logs.dir.path(), env);
  ASSERT_EQ(json.returncode, 0) << json.stderr_text;
  // The run was promoted by the call before, so it now counts as a pass that is skipped.
  EXPECT_EQ(json.stdout_text, "{\n  \"promoted\": 0,\n  \"skipped_existing\": 1,\n  \"runner_passes\": 1,\n"
                              "  \"runner_log\": \"" + logs.log.log_path("runner").string() + "\",\n"
                              "  \"hosted_log\": \"" + logs.log.log_path("hosted").string() + "\",\n"
                              "  \"validation_file\": \"" + logs.validation.string() + "\"\n}\n");

  // An unknown option, an option without its value and a stray word are all usage errors.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--runner-log"}, {"x"}}) {
    auto done = run_tool(PROMOTE_RUNS_TO_VALIDATION_EXE, args, logs.dir.path(), env);
    EXPECT_EQ(done.returncode, 2);
    EXPECT_NE(done.stderr_text.find("usage: promote_runs_to_validation"), std::string::npos);
  }
}
