// The job worker: runs one job in a hidden worker child and turns what the
// child left behind into a job outcome.
//
//   JobWorker worker(WorkerLaunch::from_process());
//   ordered_json outcome = worker.run_job("def run(app):\n    return 1\n", {"zuraza_running"}, 20, "repr");
//
// Per call: a job folder under the application folder's .tmp/jobs (job.json
// inside, the child's working folder, removed on every way out), a child
// started hidden in a process group of its own with standard input on the
// null device and a result pipe as descriptor 3 ("--result-fd 3"), all three
// pipes read while it runs (a large output can never stall the child), the
// child's exit seen at once through its process descriptor, the group killed
// at the deadline (at least one second). With WorkerLaunch::prepared the child
// is forked by a prepared worker when one is ready (prepared_worker.h), else
// started cold; every wait on a prepared worker is bounded by the run's
// deadline, and one that does not answer in time is replaced, the run then
// starting cold with the time left (standard error ends with the reason).
// Standard output and error are only
// captured, bounded (OutputLimits), and never read as a result: the result
// comes from the result pipe alone. Outcome cases: the pipe held exactly one
// result line whose record fits the child's schema (result_record.h): its
// keys plus worker_pid, worker_uptime_s, worker_returncode; a time-out (the
// deadline, or the CPU limit's SIGXCPU); nothing on the pipe (the worker
// died, a crash); anything else on it ("runner_service.InvalidWorkerResult",
// an error of the run, no crash); a run ended by end_running_jobs()
// ("runner_service.RunEnded"). A run's state_after is always the job
// worker's own reading once the child has ended (WorkerLaunch::read_state),
// never the child's. A job folder or job file that cannot be written throws
// JobNotStarted. With a confinement plan in the launch, each job carries it
// ("confinement") with the run's CPU limit, its own user when the service is
// root, and its job folder as the one writable place; where the child cannot
// make that folder a file system of its own, the folder's size is watched
// and a run past the limit is killed (its standard error then ends with
// DISK_LIMIT_TEXT).
//
// Safe to call from several threads (the run supervisor makes sure at most
// one run goes at a time; an introspection may go beside it): the state kept
// between calls is the prepared worker, which serves one job at a time and
// is handed to one call only (another starts cold meanwhile), the set of
// children running now, and the process descriptors of the last choice of a
// run user.
#pragma once

#include "brevane/process/start_options.h"
#include "runner_service/confinement/plan.h"
#include "runner_service/confinement/run_user.h"
#include "runner_service/worker/result_record.h"
#include "runner_service/worker/running_children.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner_service::worker {

class WarmWorker;
class FolderWatch;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* WORKER_MODULE = "runner_service.worker_child";
// Secrets of the services that a child running agent code must never see.
inline constexpr const char* SECRET_VARIABLES[] = {"ZURAZA_RUNNER_TOKEN", "ZURAZA_ADMIN_TOKEN", "ZURAZA_API_KEY"};

struct OutputLimits {
  // Standard output beyond this is dropped; the child's own record is
  // bounded well below it.
  std::size_t stdout_bytes = 16u << 20;
  // Only the tail of standard error is reported (2000 characters), so
  // keeping this much of it is plenty.
  std::size_t stderr_bytes = 64u << 10;
};

// The line added to the standard error of a run killed for its job folder's size.
inline constexpr const char* DISK_LIMIT_TEXT = "runner: the job folder passed its size limit; the run was killed";

// The result pipe's number in the child.
inline constexpr int RESULT_FD = 3;

// The job could not be started for a reason of the runner's own environment
// (its job folder or job file cannot be written: a full disk, permissions);
// what() names the cause. No child was started.
class JobNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's state as the service reads it ({open_documents, ...}),
// or null when it cannot be read.
using StateReader = std::function<nlohmann::ordered_json()>;

// How a worker child is started: the command before "--job-file PATH", the
// application folder (its .tmp/jobs holds the job folders), the environment
// and the confinement of every job.
struct WorkerLaunch {
  std::vector<std::string> command;
  fs::path cwd;
  brevane::process_manager::Environment env;
  std::optional<confinement::ConfinementPlan> confinement{};
  // Start runs from a prepared worker (see prepared_worker.h), cold when none is ready.
  bool prepared = false;
  // Reads the application's state after each run; without it state_after is null.
  StateReader read_state{};

  // The runtime executable of the application folder (or, without one, this
  // process's own executable) with the worker component; the application
  // folder put first on PYTHONPATH; the secrets removed.
  static WorkerLaunch from_process();
};

// The environment handed to a worker child: `base` without SECRET_VARIABLES.
brevane::process_manager::Environment worker_environment(brevane::process_manager::Environment base);

// What a child left behind.
struct ChildRun {
  std::string result_text;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  std::optional<int> returncode;
  std::int64_t pid = 0;
  double uptime_s = 0;
  // Ended by end_running_jobs().
  bool ended = false;
};

class JobWorker {
 public:
  explicit JobWorker(WorkerLaunch launch, OutputLimits limits = {});

  // A run job of the job file format (code, setup, prog_id); `return_mode`
  // is accepted for the job-runner signature only.
  ordered_json run_job(const std::string& code, const std::vector<std::string>& setup, std::int64_t timeout_s,
                       const std::string& return_mode) const;

  // Any job object: writes it, runs the child, builds the outcome (a run
  // job's with the state read after it). `timeout_text` is the time limit as
  // the caller gave it, for the message. Throws JobNotStarted.
  ordered_json run_job_file(const ordered_json& job, std::int64_t timeout_s, const std::string& timeout_text) const;

  // Writes the job folder and runs the child on it until it ends or
  // `timeout_s` passes. Throws JobNotStarted.
  ChildRun run_job_file_raw(const ordered_json& job, std::int64_t timeout_s) const;

  // Starts the child on `job_file` in `work_dir` and collects its output
  // until it ends or the deadline passes (then its process group is killed).
  // `child_ended`, when given, is called once the child is seen to have
  // ended (its output read to the end) and before its exit status is
  // collected, so that the work after a run can overlap that; it is not
  // called when the end was not seen so (a time-out, a child gone before
  // its process descriptor was opened).
  ChildRun run_child(const fs::path& job_file, const fs::path& work_dir, std::chrono::milliseconds deadline,
                     const std::function<void()>& child_ended = {}) const;

  // Ends the children running now (the service stops and its drain time is
  // over): their process groups, or their process descriptors, are killed and
  // their runs answered as ended. The number ended.
  int end_running_jobs() const;

 private:
  // run_job_file_raw without asking for the next prepared child;
  // `child_ended` as in run_child, the job folder removed then.
  ChildRun run_in_job_folder(const ordered_json& job, std::int64_t timeout_s,
                             const std::function<void()>& child_ended = {}) const;
  // A watch of the job folder's size when the plan asks for one.
  std::unique_ptr<FolderWatch> size_watch(const fs::path& work_dir, std::function<void()> kill_run) const;

  WorkerLaunch launch_;
  OutputLimits limits_;
  std::shared_ptr<WarmWorker> warm_;
  std::shared_ptr<RunningChildren> running_ = std::make_shared<RunningChildren>();
  std::shared_ptr<confinement::RunUsers> run_users_ = std::make_shared<confinement::RunUsers>();
};

// The last `count` code points of `text`.
std::string text_tail(const std::string& text, std::size_t count);

// The job outcome of a finished (or killed) child whose record is of `kind`.
ordered_json outcome_of(const ChildRun& run, const std::string& timeout_text, RecordKind kind = RecordKind::run);

}  // namespace runner_service::worker
