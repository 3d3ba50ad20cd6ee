/*
 * Runs one job at a time through a supplied job runner and refuses runs while the runner itself
 * seems broken. run() checks the guard, takes the slot, lists the run as active, calls the runner
 * and turns its outcome into a result; a crash then goes into the history and may lead to a canary
 * run. Two mutexes divide the work: slot_ is held for a whole run, guard_ only for short reads and
 * writes of shared state. guard_ is not recursive, so methods ending in _locked expect the caller
 * to hold it, and it must be free whenever the runner is called.
 */
#include "runner_service/supervisor/supervisor.h"

#include "brevane/text/json_text.h"
#include "brevane/text/number.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace runner_service::supervisor {

namespace {

const ordered_json& entry(const ordered_json& outcome, const char* key) {
  // A static null lets the function return a reference even when nothing is found. A missing key,
  // a null entry and an outcome that is no object thus look the same to callers.
  static const ordered_json null_value;
  if (!outcome.is_object()) return null_value;
  auto it = outcome.find(key);
  return it == outcome.end() ? null_value : *it;
}

std::string as_text(const ordered_json& value) {
  // Strings come out bare; other values become their JSON text.
  return value.is_string() ? value.get<std::string>() : brevane::text::dumps(value);
}

// The first set value among message, traceback_tail and exception_type, cut to 500.
std::string crash_message(const ordered_json& outcome) {
  for (const char* key : {"message", "traceback_tail", "exception_type"}) {
    if (is_set(outcome, key)) return as_text(entry(outcome, key)).substr(0, CRASH_MESSAGE_MAX);
  }
  return "worker died";
}

// Uses the system clock, since started_at is a point in time to be read outside the process;
// durations and the crash window use steady clocks.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failure of the job runner itself, recorded as a crash outcome.
ordered_json runner_failure_outcome(const std::string& qualified_type, const std::string& what) {
  // worker_crashed makes looks_like_worker_crash count this outcome, so an exception from the job
  // runner enters the crash history like a dead child.
  return {{"ran", false},
          {"worker_crashed", true},
          {"exception_type", qualified_type},
          {"message", "worker died: " + qualified_type + "(" + brevane::text::quote(what) + ")"}};
}

// How the open guard ends, for the degraded payload.
std::string degraded_message(std::size_t crashes, std::int64_t window_s, double seconds_left) {
  return "worker children crashed " + std::to_string(crashes) + " times within " + std::to_string(window_s) +
         " s and the runner's own check run failed as well; runs are refused until the crashes leave the window (in "
         "about " + std::to_string(static_cast<long long>(std::ceil(seconds_left))) +
         " s), or at once after POST /v1/admin/clear_gencache";
}

ordered_json run_result(const ordered_json& request, const ordered_json& outcome, const std::string& worker_id,
                        double uptime, bool restarted) {
  // ok follows from the status alone, so the two cannot disagree.
  const std::string status = RunnerSupervisor::status_for(outcome);
  const bool json_safe = request.value("return_mode", "repr") == "json_safe";
  return {{"ok", status == "pass"},
          {"job_id", request.value("job_id", ordered_json())},
          {"status", status},
          {"result_repr", entry(outcome, "value_repr")},
          {"result_json", json_safe ? entry(outcome, "value_json") : ordered_json()},
          {"exception_type", entry(outcome, "exception_type")},
          {"message", entry(outcome, "message")},
          {"hresult", entry(outcome, "hresult")},
          {"traceback_tail", entry(outcome, "traceback_tail")},
          {"state_after", entry(outcome, "state_after")},
          {"worker_id", worker_id},
          {"worker_pid", entry(outcome, "worker_pid")},
          {"worker_uptime_s", uptime},
          {"worker_restarted", restarted},
          {"result_truncated", json_safe && is_set(outcome, "value_truncated")}};
}

}  // namespace

bool is_set(const ordered_json& outcome, const char* key) { return brevane::text::truthy(entry(outcome, key)); }

// A steady clock keeps changes of the system time from moving crashes into or out of the window.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The base class is built before payload_, so the reason is read while the payload is still whole;
// the move comes after.
ServiceDegraded::ServiceDegraded(ordered_json payload)
    : std::runtime_error(brevane::text::truthy(payload.value("reason", ordered_json()))
                             ? as_text(payload["reason"])
                             : std::string("service_degraded")),
      payload_(std::move(payload)) {}

RunnerSupervisor::RunnerSupervisor(std::int64_t threshold, std::int64_t window_s, SecondsClock clock)
    : crash_threshold(threshold), crash_window_s(window_s), clock_(std::move(clock)) {}

// Reads the flag instead of trying slot_, because a trial lock could make a try_lease at the same
// moment fail.
bool RunnerSupervisor::busy() const {
  std::lock_guard lock(guard_);
  return slot_held_;
}

// Without the lower limit, a threshold of 0 would be reached by an empty history.
std::int64_t RunnerSupervisor::threshold() const { return std::max<std::int64_t>(1, crash_threshold); }

double RunnerSupervisor::window() const { return static_cast<double>(std::max<std::int64_t>(1, crash_window_s)); }

void RunnerSupervisor::prune_locked(double now) {
  // Crashes are appended in time order, so pruning can stop at the first one young enough. One
  // exactly at the cutoff stays.
  const double cutoff = now - window();
  while (!crashes_.empty() && crashes_.front().first < cutoff) crashes_.pop_front();
  // This is how an open guard closes by itself. With threshold 5, window 300 and crashes at 0, 10,
  // 20, 30 and 40, the first is dropped just after 300, four remain and the flag falls.
  if (static_cast<std::int64_t>(crashes_.size()) < threshold()) canary_failed_ = false;
}

std::optional<std::string> RunnerSupervisor::degraded_reason_locked() {
  // Nothing runs on a timer: the guard closes when somebody asks, so pruning has to come before
  // the flag is read.
  prune_locked(clock_());
  if (canary_failed_) return "worker_crash_loop";
  return std::nullopt;
}

double RunnerSupervisor::seconds_until_closed_locked(double now) const {
  const auto count = static_cast<std::int64_t>(crashes_.size());
  if (count < threshold()) return 0;
  // Closed once the crash that keeps the count at the threshold leaves the window.
  const double leaves = crashes_[static_cast<std::size_t>(count - threshold())].first + window();
  return std::max(0.0, leaves - now);
}

std::optional<std::string> RunnerSupervisor::degraded_reason() {
  std::lock_guard lock(guard_);
  return degraded_reason_locked();
}

ordered_json RunnerSupervisor::degraded_payload_locked() {
  return {{"ok", false},
          {"error", "service_degraded"},
          {"reason", degraded_reason_locked().value_or("worker_crash_loop")},
          {"last_errors", ordered_json(std::vector<std::string>(last_errors_.begin(), last_errors_.end()))},
          {"hint", DEGRADED_HINT},
          {"message", degraded_message(crashes_.size(), crash_window_s,
                                       seconds_until_closed_locked(clock_()))}};
}

void RunnerSupervisor::assert_available() {
  std::lock_guard lock(guard_);
  if (degraded_reason_locked()) throw ServiceDegraded(degraded_payload_locked());
}

// The caller holds guard_, which protects worker_seq_. The first id is wrk_000001; numbers beyond
// six digits are written in full.
std::string RunnerSupervisor::next_worker_id() {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "wrk_%06lld", static_cast<long long>(++worker_seq_));
  return buffer;
}

// Pruning and a passing canary leave these messages in place; only newer ones or reset_crashes()
// remove them.
void RunnerSupervisor::remember_error_locked(const std::string& message) {
  last_errors_.push_back(message);
  if (last_errors_.size() > LAST_ERRORS_CAPACITY) last_errors_.pop_front();
}

void RunnerSupervisor::record_crash(const ordered_json& outcome) {
  const std::string message = crash_message(outcome);
  std::lock_guard lock(guard_);
  const double now = clock_();
  crashes_.emplace_back(now, message);
  remember_error_locked(message);
  prune_locked(now);
}

// guard_ is released before the canary starts, as that run may be long and busy() and snapshot()
// need the guard. The slot held by the caller keeps other runs out meanwhile.
void RunnerSupervisor::check_with_canary(const JobRunner& runner) {
  {
    std::lock_guard lock(guard_);
    prune_locked(clock_());
    if (canary_failed_ || static_cast<std::int64_t>(crashes_.size()) < threshold()) return;
  }
  ordered_json outcome;
  try {
    outcome = runner(CANARY_CODE, {}, CANARY_TIMEOUT_S, "repr");
  } catch (const RunNotStarted&) {
    return;  // nothing learnt: the next crash asks again
  } catch (const std::exception& e) {
    outcome = runner_failure_outcome("std.exception", e.what());
  }
  // A timeout counts against the canary, although in an ordinary run it is no crash. Other errors
  // in the outcome count as a pass here, since the child survived them.
  const bool failed = looks_like_worker_crash(outcome) || is_set(outcome, "timeout");
  std::lock_guard lock(guard_);
  if (!failed) {
    // A healthy runner: the crashes were the scripts' own doing.
    crashes_.clear();
    return;
  }
  // If the history shrank while the canary ran, the next prune_locked takes the flag down again.
  canary_failed_ = true;
  // Cut again because the prefix adds 19 characters to a message that may already have 500.
  remember_error_locked(("canary run failed: " + crash_message(outcome)).substr(0, CRASH_MESSAGE_MAX));
}

SlotLease::~SlotLease() {
  // A moved-from lease owns nothing and must leave before locking: try_lease destroys one while it
  // still holds guard_, which would deadlock below.
  if (!lock_.owns_lock()) return;
  std::lock_guard lock(owner_->guard_);
  // lock_ is released only after this body, so the flag falls before the slot is free and cannot
  // overwrite the true set by the next holder.
  owner_->slot_held_ = false;
}

std::optional<SlotLease> RunnerSupervisor::try_lease() {
  std::unique_lock slot(slot_, std::try_to_lock);
  if (!slot.owns_lock()) return std::nullopt;
  std::lock_guard lock(guard_);
  slot_held_ = true;
  return SlotLease(*this, std::move(slot));
}

ordered_json RunnerSupervisor::run(const ordered_json& request, const JobRunner& runner) {
  // The guard is checked before the slot, so a degraded runner reports that even while it is busy.
  assert_available();
  std::optional<SlotLease> lease = try_lease();
  if (!lease) throw RunnerBusy();
  std::string worker_id;
  bool restarted = false;
  {
    std::lock_guard lock(guard_);
    worker_id = next_worker_id();
    prune_locked(clock_());
    // Derived from the history, not from a real restart: true while an earlier crash is still in
    // it. A passing canary clears the history, so the next run reports false.
    restarted = !crashes_.empty();
    active_[worker_id] = {{"job_id", request.value("job_id", ordered_json())}, {"started_at", wall_seconds()}};
  }
  // Declared after the lease, so it ends first: the record goes, then the slot.
  struct ForgetActive {
    RunnerSupervisor& self;
    const std::string& id;
    // Runs on exceptions too, so a run that did not start leaves no active record. It locks
    // guard_, which therefore must not be held when run() ends.
    ~ForgetActive() {
      std::lock_guard lock(self.guard_);
      self.active_.erase(id);
    }
  } forget{*this, worker_id};

  const auto started = std::chrono::steady_clock::now();
  ordered_json outcome;
  std::vector<std::string> setup;
  for (const auto& step : request.value("setup", ordered_json::array())) setup.push_back(as_text(step));
  try {
    outcome = runner(request.value("code", ""), setup, request.value("timeout_s", std::int64_t{20}),
                     request.value("return_mode", "repr"));
  } catch (const RunNotStarted&) {
    // RunNotStarted is itself a std::exception, so it needs its own handler first, or it would be
    // recorded as a crash.
    throw;
  } catch (const std::system_error& e) {
    outcome = runner_failure_outcome("std.system_error", e.what());
  } catch (const std::exception& e) {
    outcome = runner_failure_outcome("std.exception", e.what());
  }
  double uptime = brevane::text::_safe_float(entry(outcome, "worker_uptime_s"), 0.0);
  // Zero stands for no usable uptime in the outcome; the time spent in this call is used instead.
  if (uptime == 0.0) uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uptime = brevane::text::round_to(uptime, 3);
  if (looks_like_worker_crash(outcome)) {
    // Recorded first, because the canary check counts this crash too. Even if the guard opens now,
    // this run still returns its own result; only later runs are refused.
    record_crash(outcome);
    check_with_canary(runner);
  }
  return run_result(request, outcome, worker_id, uptime, restarted);
}

ordered_json RunnerSupervisor::snapshot() {
  std::lock_guard lock(guard_);
  // Comes first because it prunes, so the crash count below holds only crashes still in the
  // window.
  const auto reason = degraded_reason_locked();
  ordered_json ids = ordered_json::array();
  ordered_json jobs = ordered_json::array();
  for (const auto& [id, record] : active_.items()) {
    ids.push_back(id);
    // Runs without a job id are left out, so busy_jobs can be shorter than active_worker_ids.
    if (is_set(record, "job_id")) jobs.push_back(record["job_id"]);
  }
  return {{"busy", slot_held_},
          {"active_workers", active_},
          {"active_worker_ids", ids},
          {"crash_count", crashes_.size()},
          {"crash_window_s", crash_window_s},
          {"crash_threshold", crash_threshold},
          {"last_errors", ordered_json(std::vector<std::string>(last_errors_.begin(), last_errors_.end()))},
          {"degraded_reason", reason ? ordered_json(*reason) : ordered_json()},
          {"busy_jobs", jobs}};
}

void RunnerSupervisor::reset_crashes() {
  std::lock_guard lock(guard_);
  crashes_.clear();
  last_errors_.clear();
  canary_failed_ = false;
}

bool RunnerSupervisor::looks_like_worker_crash(const ordered_json& outcome) {
  // Only what the job worker itself saw; texts are the script's to choose.
  return is_set(outcome, "worker_crashed");
}

std::string RunnerSupervisor::status_for(const ordered_json& outcome) {
  // A status in the outcome wins over the flags. After it the order decides: an outcome with both
  // setup_error and timeout is a setup_error.
  if (is_set(outcome, "status")) return as_text(entry(outcome, "status"));
  if (is_set(outcome, "setup_error")) return "setup_error";
  if (is_set(outcome, "timeout")) return "timeout";
  // A message alone is an error only if the code did not run: with ran true and a message, but no
  // exception_type, the status is pass.
  if (is_set(outcome, "exception_type") || (is_set(outcome, "message") && !is_set(outcome, "ran"))) {
    return "exec_error";
  }
  return "pass";
}

}  // namespace runner_service::supervisor
