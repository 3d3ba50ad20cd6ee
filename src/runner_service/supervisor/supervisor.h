// The run supervisor: the runner's single execution slot, worker ids, the
// crash history with its crash-loop guard, and the run result built from a
// job outcome.
//
//   RunnerSupervisor sup(5, 300);
//   ordered_json result = sup.run(request, run_job);   // throws RunnerBusy / ServiceDegraded
//
// The slot is only ever tried, never waited for: a second run is refused at
// once. When crash_threshold crashes (at least 1) lie within the last
// crash_window_s seconds (at least 1), the supervisor runs its own canary (a
// no-op script in a fresh child, through the same job runner): the guard
// opens only when the canary fails too; when it passes, the crashes were the
// scripts' own and the history starts afresh. An open guard closes by itself
// once enough crashes leave the window, or at once with reset_crashes(). It
// is checked before a run, never after. busy(), degraded_reason(),
// snapshot() and reset_crashes() may be called from any thread while a run
// is in progress; they never wait for the slot (a short internal guard
// protects the history).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace runner_service::supervisor {

using nlohmann::ordered_json;

inline constexpr const char* DEGRADED_HINT = "Run `brevane doctor`; possible pywin32/ZURAZA version mismatch.";
// Crash messages kept for the degraded payload; older ones drop out.
inline constexpr std::size_t LAST_ERRORS_CAPACITY = 8;
inline constexpr std::size_t CRASH_MESSAGE_MAX = 500;

class RunnerBusy : public std::runtime_error {
 public:
  RunnerBusy() : std::runtime_error("runner is busy") {}
};

// The job runner could not start the job for a reason of the runner's own
// environment (a full disk...): run() lets it pass unchanged, as no crash.
class RunNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The canary: a built-in run that must pass on a healthy runner.
inline constexpr const char* CANARY_CODE = "def run(app):\n    return None\n";
inline constexpr std::int64_t CANARY_TIMEOUT_S = 30;

class ServiceDegraded : public std::runtime_error {
 public:
  explicit ServiceDegraded(ordered_json payload);
  const ordered_json& payload() const { return payload_; }

 private:
  ordered_json payload_;
};

// The job runner: (code, setup, timeout_s, return_mode) -> job outcome.
using JobRunner =
    std::function<ordered_json(const std::string&, const std::vector<std::string>&, std::int64_t, const std::string&)>;

// The monotonic clock in seconds; replaceable for tests.
using SecondsClock = std::function<double()>;
double monotonic_seconds();

class RunnerSupervisor;

// The execution slot while it is held; released when the lease ends. Move-only.
class SlotLease {
 public:
  SlotLease(SlotLease&& other) noexcept = default;
  SlotLease& operator=(SlotLease&&) = delete;
  ~SlotLease();

 private:
  friend class RunnerSupervisor;
  SlotLease(RunnerSupervisor& owner, std::unique_lock<std::mutex> lock) : owner_(&owner), lock_(std::move(lock)) {}
  RunnerSupervisor* owner_;
  std::unique_lock<std::mutex> lock_;
};

class RunnerSupervisor {
 public:
  explicit RunnerSupervisor(std::int64_t crash_threshold = 5, std::int64_t crash_window_s = 300,
                            SecondsClock clock = monotonic_seconds);
  RunnerSupervisor(const RunnerSupervisor&) = delete;
  RunnerSupervisor& operator=(const RunnerSupervisor&) = delete;

  bool busy() const;
  std::optional<std::string> degraded_reason();
  void assert_available();
  // `request` holds job_id, code, setup, timeout_s and return_mode. Throws
  // RunnerBusy, ServiceDegraded, and RunNotStarted from the runner.
  ordered_json run(const ordered_json& request, const JobRunner& runner);
  ordered_json snapshot();
  void reset_crashes();
  // The execution slot for other work on the application (setup, reset),
  // or nothing when it is held. Never waits.
  std::optional<SlotLease> try_lease();

  // Whether an outcome is a worker crash: only the job worker's own
  // worker_crashed (the child died, or left no usable result), never a text
  // of the outcome, which the script controls. Pure.
  static bool looks_like_worker_crash(const ordered_json& outcome);
  // The run status of an outcome; pure.
  static std::string status_for(const ordered_json& outcome);

  const std::int64_t crash_threshold;
  const std::int64_t crash_window_s;

 private:
  friend class SlotLease;
  std::int64_t threshold() const;
  double window() const;
  void prune_locked(double now);
  void remember_error_locked(const std::string& message);
  std::optional<std::string> degraded_reason_locked();
  ordered_json degraded_payload_locked();
  void record_crash(const ordered_json& outcome);
  // After a crash: when the threshold is reached, the canary decides
  // whether the guard opens. Called with the slot held.
  void check_with_canary(const JobRunner& runner);
  // Seconds until the open guard closes by itself.
  double seconds_until_closed_locked(double now) const;
  std::string next_worker_id();

  SecondsClock clock_;
  std::mutex slot_;             // the execution slot
  mutable std::mutex guard_;    // the history, last errors and active runs
  bool slot_held_ = false;      // read by busy() under guard_
  std::deque<std::pair<double, std::string>> crashes_;
  // The canary failed with the history at the threshold: the guard is open
  // while the history stays there.
  bool canary_failed_ = false;
  std::deque<std::string> last_errors_;
  std::int64_t worker_seq_ = 0;
  ordered_json active_ = ordered_json::object();  // worker id -> {job_id, started_at}
};

// Python's truth value of an outcome entry (absent counts as unset).
bool is_set(const ordered_json& outcome, const char* key);

}  // namespace runner_service::supervisor
