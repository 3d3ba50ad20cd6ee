/*
 * Drives RunnerSupervisor with job runners that are plain lambdas, so no worker process is
 * started, and where time matters with a clock that the test moves by hand. A test hands a request
 * and a runner to run(), then reads the answer, the snapshot or the exception. Crash times, recent
 * errors and the worker id counter live in the supervisor and carry over from run to run, so the
 * order of runs within a test matters. When crashes reach the threshold, the supervisor calls the
 * same runner once more with the canary code, and that outcome decides whether the guard opens.
 */
#include "runner_service/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace runner_service::supervisor {
namespace {

// The function from fn() holds a pointer to this object, so a change to now is seen at the next
// reading. The clock must outlive the supervisor, which is why the tests declare it first.
struct FakeClock {
  double now = 1000.0;
  SecondsClock fn() {
    return [this] { return now; };
  }
};

ordered_json request(const char* job_id = "job_1", const char* mode = "repr") {
  return {{"job_id", job_id}, {"code", "c"}, {"setup", {"zuraza_running"}}, {"timeout_s", 5}, {"return_mode", mode}};
}

// The outcome is copied into the runner and returned on each call, whatever the code. A canary run
// through it therefore ends like the job did.
JobRunner returning(ordered_json outcome) {
  return [outcome](const std::string&, const std::vector<std::string>&, std::int64_t, const std::string&) {
    return outcome;
  };
}

// The worker_crashed flag is what makes this a crash. The message just feeds last_errors.
const ordered_json CRASH = {{"ran", false}, {"worker_crashed", true}, {"message", "worker died: returncode=1; stderr="}};

// Threshold 5 within 300 seconds. The fifth crashing run still gets its normal answer, and the
// refusal begins with the sixth.
TEST(RunnerSupervisor, FiveCrashesOpenTheGuardAfterTheFifthRunReturns) {
  FakeClock clock;
  RunnerSupervisor sup(5, 300, clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sup.run(request(), returning(CRASH))["status"], "exec_error");
  try {
    sup.run(request(), returning(CRASH));
    FAIL() << "expected ServiceDegraded";
  } catch (const ServiceDegraded& e) {
    EXPECT_EQ(e.payload()["reason"], "worker_crash_loop");
    // The five crashes and the canary's failure that confirmed them.
    ASSERT_EQ(e.payload()["last_errors"].size(), 6u);
    // rfind with position 0 tests for a prefix. The canary's error is recorded last, after the
    // five crashes.
    EXPECT_EQ(e.payload()["last_errors"][5].get<std::string>().rfind("canary run failed: worker died", 0), 0u);
    EXPECT_EQ(e.payload()["hint"], DEGRADED_HINT);
    const std::string message = e.payload()["message"];
    // The clock has not moved since the crashes, so the full window of 300 seconds remains. After
    // the step of 100 below, 200 remain.
    EXPECT_NE(message.find("(in about 300 s)"), std::string::npos) << message;
    EXPECT_NE(message.find("POST /v1/admin/clear_gencache"), std::string::npos) << message;
    EXPECT_STREQ(e.what(), "worker_crash_loop");
  }
  clock.now += 100;
  try {
    // Refuses in the same way as run(), but needs no job to do so.
    sup.assert_available();
    FAIL() << "expected ServiceDegraded";
  } catch (const ServiceDegraded& e) {
    EXPECT_NE(e.payload()["message"].get<std::string>().find("(in about 200 s)"), std::string::npos);
  }
  // The refused run used up no worker id.
  sup.reset_crashes();
  // The five crashing jobs used ids 1 to 5. The canary took none either, so the next id is 6.
  EXPECT_EQ(sup.run(request(), returning({}))["worker_id"], "wrk_000006");
  EXPECT_EQ(sup.snapshot()["crash_count"], 0);
}

TEST(RunnerSupervisor, WindowEdgeAndThresholdFloor) {
  FakeClock clock;
  RunnerSupervisor sup(2, 300, clock.fn());
  sup.run(request(), returning(CRASH));
  clock.now += 300;  // exactly at the cutoff: still counts
  // worker_restarted tells that a crash lies within the window, even when this run went well. The
  // crash was at 1000 and the cutoff is 1300 - 300 = 1000, so it is still inside.
  EXPECT_TRUE(sup.run(request(), returning({}))["worker_restarted"]);
  // Now the cutoff is 1000.001, just past the crash at 1000, and the crash no longer counts.
  clock.now += 0.001;
  EXPECT_FALSE(sup.degraded_reason().has_value());
  EXPECT_FALSE(sup.run(request(), returning({}))["worker_restarted"]);

  // A threshold of 0 acts as 1: no crash leaves the guard closed, and the first one opens it.
  RunnerSupervisor strict(0, 0, clock.fn());
  strict.run(request(), returning(CRASH));
  EXPECT_EQ(strict.degraded_reason(), "worker_crash_loop");
  clock.now += 1.5;  // a window of 0 acts as one second
  EXPECT_FALSE(strict.degraded_reason().has_value());
  EXPECT_EQ(strict.snapshot()["last_errors"].size(), 2u);  // the crash and the canary's; they survive the window
}

// Scripts that crash their own workers, on a runner whose own canary passes.
JobRunner scripts_crash_canary_passes(std::vector<std::string>& codes) {
  // The list is held by reference and must outlive the runner. The canary is told apart by its
  // code together with its empty setup; request() sends the code "c" and one setup entry.
  return [&codes](const std::string& code, const std::vector<std::string>& setup, std::int64_t, const std::string&) {
    codes.push_back(code);
    return code == CANARY_CODE && setup.empty() ? ordered_json{{"ran", true}, {"value_repr", "None"}} : CRASH;
  };
}

// With 12 crashes and a threshold of 5, the canary runs after the 5th and the 10th. Each pass
// clears the count, so the guard stays closed.
TEST(RunnerSupervisor, APassingCanaryKeepsTheGuardClosedAndStartsTheHistoryAfresh) {
  FakeClock clock;
  RunnerSupervisor sup(5, 300, clock.fn());
  std::vector<std::string> codes;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(sup.run(request(), scripts_crash_canary_passes(codes))["status"], "exec_error");
  EXPECT_FALSE(sup.degraded_reason().has_value());
  // One canary after each fifth crash, none in between.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), CANARY_CODE), 2);
  // Entries 0 to 4 are the jobs, and the canary follows directly after the fifth.
  EXPECT_EQ(codes[5], CANARY_CODE);
  // 12 - 5 - 5 = 2 crashes since the last passing canary.
  EXPECT_EQ(sup.snapshot()["crash_count"], 2);
}

// The threshold is 1, so a single counted crash would bring a canary into play at once.
// RunNotStarted has to reach the caller unchanged, leave the count at 0 and still free the slot.
TEST(RunnerSupervisor, AJobNotStartedPassesAndIsNoCrash) {
  RunnerSupervisor sup(1, 300);
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit a JobRunner.
  const JobRunner not_started = [](const std::string&, const std::vector<std::string>&, std::int64_t,
                                   const std::string&) -> ordered_json {
    throw RunNotStarted("cannot create the job file: No space left on device");
  };
  for (int i = 0; i < 3; ++i) EXPECT_THROW(sup.run(request(), not_started), RunNotStarted);
  EXPECT_EQ(sup.snapshot()["crash_count"], 0);
  EXPECT_FALSE(sup.busy());
  // A canary that cannot start confirms nothing: the guard stays closed.
  int calls = 0;
  const JobRunner crash_then_full = [&](const std::string&, const std::vector<std::string>&, std::int64_t,
                                        const std::string&) -> ordered_json {
    // The first call is the job and the second is the canary that its crash brings about.
    if (++calls == 1) return CRASH;
    throw RunNotStarted("full");
  };
  // The canary's exception stays inside: the caller gets the job's answer as usual.
  sup.run(request(), crash_then_full);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(sup.degraded_reason().has_value());
}

// The threshold of 100 keeps a canary from adding entries of its own. Of the nine messages,
// "0xxx…" is dropped and "1xxx…" becomes the oldest, and each is cut from 601 characters to 500.
TEST(RunnerSupervisor, LastErrorsKeepTheEightNewestCutTo500) {
  RunnerSupervisor sup(100, 300);
  for (int i = 0; i < 9; ++i) {
    sup.run(request(), returning({{"worker_crashed", true}, {"message", std::to_string(i) + std::string(600, 'x')}}));
  }
  const ordered_json errors = sup.snapshot()["last_errors"];
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0].get<std::string>()[0], '1');
  EXPECT_EQ(errors[7].get<std::string>().size(), 500u);
}

TEST(RunnerSupervisor, CrashDecisionTakesFactsNotTexts) {
  EXPECT_TRUE(RunnerSupervisor::looks_like_worker_crash(CRASH));
  // Texts are the script's to choose: none of them makes a crash.
  const ordered_json texts[] = {
      {{"timeout", true}, {"message", "worker died"}},
      {{"exception_type", "x.E"}, {"message", "bad ReturnCode"}},
      {{"exception_type", "runner_service.NoResult"}},
      {{"exception_type", "builtins.ValueError"}, {"message", "worker produced no result; returncode=1"}},
      {{"exception_type", "builtins.NameError"}},
  };
  for (const auto& outcome : texts) EXPECT_FALSE(RunnerSupervisor::looks_like_worker_crash(outcome)) << outcome.dump();
}

// The cases fix the order of precedence: a status in the outcome wins, then setup_error, then
// timeout, then an exception. An empty outcome passes, but a message without ran is an error.
TEST(RunnerSupervisor, StatusRules) {
  const std::pair<ordered_json, const char*> cases[] = {
      {ordered_json::object(), "pass"},
      {{{"ran", true}, {"message", "m"}}, "pass"},
      {{{"message", "m"}}, "exec_error"},
      {{{"ran", true}, {"exception_type", "builtins.ValueError"}}, "exec_error"},
      {{{"timeout", true}, {"exception_type", "x"}}, "timeout"},
      {{{"setup_error", true}, {"timeout", true}}, "setup_error"},
      {{{"status", "weird"}, {"setup_error", true}}, "weird"},
  };
  for (const auto& [outcome, status] : cases) EXPECT_EQ(RunnerSupervisor::status_for(outcome), status) << outcome.dump();
}

TEST(RunnerSupervisor, ResultCopiesTheOutcome) {
  RunnerSupervisor sup;
  const ordered_json outcome = {{"ran", true}, {"value_repr", "[1]"}, {"value_json", {1}}, {"worker_pid", 42},
                                {"worker_uptime_s", 0.5}, {"state_after", {{"open_documents", 0}}}};
  ordered_json repr = sup.run(request(), returning(outcome));
  EXPECT_TRUE(repr["ok"]);
  // The outcome has a value_json, but it is handed on as result_json just in json_safe mode. In
  // repr mode the field is null.
  EXPECT_TRUE(repr["result_json"].is_null());
  EXPECT_EQ(repr["worker_pid"], 42);
  EXPECT_EQ(repr["worker_uptime_s"], 0.5);
  EXPECT_EQ(repr["worker_id"], "wrk_000001");
  EXPECT_EQ(sup.run(request("j", "json_safe"), returning(outcome))["result_json"], ordered_json({1}));
  // An empty outcome brings no uptime, so the supervisor supplies one that is not negative.
  ordered_json fresh = sup.run(request(), returning({}));
  EXPECT_GE(fresh["worker_uptime_s"].get<double>(), 0.0);
  EXPECT_TRUE(fresh["ok"]);
}

// An ordinary exception from the runner, unlike RunNotStarted, does not reach the caller. It
// becomes an exec_error with the "worker died: " prefix and counts as a crash.
TEST(RunnerSupervisor, FailingJobRunnerBecomesACrash) {
  RunnerSupervisor sup;
  ordered_json r = sup.run(request(), [](const std::string&, const std::vector<std::string>&, std::int64_t,
                                         const std::string&) -> ordered_json { throw std::runtime_error("no exe"); });
  EXPECT_EQ(r["status"], "exec_error");
  EXPECT_EQ(r["exception_type"], "std.exception");
  EXPECT_EQ(r["message"].get<std::string>().rfind("worker died: ", 0), 0u);
  EXPECT_EQ(sup.snapshot()["crash_count"], 1);
}

TEST(RunnerSupervisor, SecondRunIsRefusedWhileOneHoldsTheSlot) {
  RunnerSupervisor sup;
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::thread first([&] {
    // This runner stays inside the job until release is set, so the slot is held for as long as
    // the checks below need.
    sup.run(request("job_a"), [&](const std::string&, const std::vector<std::string>&, std::int64_t, const std::string&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the main thread see entered and later set release.
      // The predicate covers a wake-up that comes too soon.
      cv.wait(lock, [&] { return release; });
      return ordered_json::object();
    });
  });
  {
    std::unique_lock lock(m);
    // Without this wait, the second run could take the slot before the first job got there.
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(sup.busy());
  const ordered_json snap = sup.snapshot();
  EXPECT_EQ(snap["active_worker_ids"], ordered_json({"wrk_000001"}));
  EXPECT_EQ(snap["busy_jobs"], ordered_json({"job_a"}));
  // The second run is refused at once rather than queued, and it uses up no id: the next job is
  // number 2.
  EXPECT_THROW(sup.run(request(), returning({})), RunnerBusy);
  {
    std::lock_guard lock(m);
    // Set under the mutex, so the change cannot fall between the waiting thread's check and its
    // sleep.
    release = true;
  }
  cv.notify_all();
  // The slot is known to be free only once the first run() has returned, so the join comes before
  // the checks.
  first.join();
  EXPECT_FALSE(sup.busy());
  EXPECT_TRUE(sup.snapshot()["active_worker_ids"].empty());
  EXPECT_EQ(sup.run(request(), returning({}))["worker_id"], "wrk_000002");
}

}  // namespace
}  // namespace runner_service::supervisor
