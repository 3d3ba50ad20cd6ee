// The warm start of worker children: a prepared worker is a worker-child
// process ("runner_service.worker_child --serve-fd 3") whose interpreter is
// initialised, with the COM stand-in imported and the child's code compiled,
// that forks one child per job: each forked ahead of its job, once the
// runner is done with the run before, so that it has built its system-call
// filters by the time the job comes. The child attaches, applies the setup,
// is confined, runs and reports exactly as a cold child; each run still
// lives and dies in a process of its own.
//
//   WarmWorker warm(launch);                        // prepares one at once
//   if (auto worker = warm.take()) {                // only one that said it is ready
//     auto pid = worker->begin(job_file, work_dir, {result_w, out_w, err_w}, 500ms);
//     ...wait for the child...
//     auto status = worker->finish(2s);
//     warm.give_back(std::move(worker));            // or drop it (killing it) when it failed to answer
//     ...the rest of the run...
//     warm.prepare_next();
//   }                                               // else: a cold start
//
// Protocol on the control channel (control_channel.h): once prepared, the
// worker says {ready}; the runner sends {job_file, work_dir} with the three
// descriptors; the worker answers {pid} once forked and {pid, status} once
// the child ended (status as Child::returncode). Once done with a run, the
// runner sends {prepare}: the worker then forks the next job's child ahead
// of it (a job that finds none forks one itself). Every wait for an answer
// is bounded by the caller; a worker that misses one is dropped, which kills
// it (its children die with it), so that a late answer can never start a
// job twice. A worker still preparing is not handed out (runs start cold
// meanwhile); one that is not ready within PREPARATION_LIMIT is replaced. A
// prepared worker dies with its service; it is started from WarmWorker's own
// thread, which lives as long as the WarmWorker.
#pragma once

#include "brevane/process/child.h"
#include "runner_service/worker/job_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace runner_service::worker {

// A worker that has not said it is ready by then is taken for hung: its
// interpreter starts in well under a second, slower only under sanitizers
// or heavy load.
inline constexpr std::chrono::seconds PREPARATION_LIMIT{60};

class PreparedWorker {
 public:
  // Starts one; throws std::system_error when it cannot be started.
  static std::unique_ptr<PreparedWorker> start(const WorkerLaunch& launch);

  // Hands a job over; the forked child's pid, or nothing when the worker is
  // gone or did not answer within `limit`.
  std::optional<pid_t> begin(const fs::path& job_file, const fs::path& work_dir, const std::vector<int>& fds,
                             std::chrono::milliseconds limit);
  // The forked child's exit status once reported, within `limit`.
  std::optional<int> finish(std::chrono::milliseconds limit);
  // Asks for the next job's child to be forked ahead of it.
  void prepare_next();
  bool alive();
  // Whether it has said it is ready; never waits.
  bool ready();
  // Still not ready PREPARATION_LIMIT after its start.
  bool preparation_overdue() const;

 private:
  PreparedWorker(brevane::process_manager::Child process, brevane::process_manager::UniqueFd control)
      : process_(std::move(process)), control_(std::move(control)) {}
  brevane::process_manager::Child process_;
  brevane::process_manager::UniqueFd control_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool ready_ = false;
};

// One prepared worker kept ready, refilled on a thread of its own.
class WarmWorker {
 public:
  explicit WarmWorker(WorkerLaunch launch);
  ~WarmWorker();
  WarmWorker(const WarmWorker&) = delete;
  WarmWorker& operator=(const WarmWorker&) = delete;

  // The ready worker (the caller owns it for one job), or nothing; finding
  // none (or a dead one, or one whose preparation is overdue) asks for a new
  // one. One still preparing stays for a later job.
  std::unique_ptr<PreparedWorker> take();
  // A worker still alive after its job is the ready one again; otherwise
  // (given back dead, or not at all: pass nothing) a new one is prepared.
  void give_back(std::unique_ptr<PreparedWorker> worker);
  // The ready worker (when there is one) forks the next job's child now.
  void prepare_next();

 private:
  void refill_loop();

  WorkerLaunch launch_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::unique_ptr<PreparedWorker> ready_;
  bool refill_ = true;
  bool stopping_ = false;
  std::thread refiller_;
};

}  // namespace runner_service::worker
