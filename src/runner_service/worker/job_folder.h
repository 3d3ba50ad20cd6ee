// The folder of one job: "<app>/.tmp/jobs/job_XXXXXX/" (mode 0700) holding
// the job file "job.json" (mode 0600, the agent's code inside). It is the
// worker child's working folder and the one folder a confined child may
// write. Removed with everything in it when the object ends.
//
//   JobFolder folder(jobs_dir, owner);   // owner: the confined child's user, when the service is root
//   folder.write_job(job);
//   run_child(folder.job_file(), folder.path());
//
// remove_stale_jobs(jobs_dir) is for a runner's start-up: it ends the
// processes still working in a job folder there (children of an earlier
// service that was killed, whatever user they run as) and removes every job
// folder.
//
// Where the child cannot have the folder as a file system of its own
// (confinement::DiskBound::watch), a FolderWatch bounds its total size:
//
//   FolderWatch watch(folder.path(), {64 << 20, 16384}, [&] { child.kill_group(); });
//   ...run...
//   if (watch.tripped()) ...   // the run was ended for its size
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace runner_service::worker {

namespace fs = std::filesystem;

// The jobs folder of an application folder: <app>/.tmp/jobs.
fs::path jobs_dir_of(const fs::path& app_dir);

class JobFolder {
 public:
  // Creates the jobs folder (0700) when missing and a new job folder in it.
  // With `owner` (uid, gid) the job folder is given to that user. Throws
  // std::system_error.
  explicit JobFolder(const fs::path& jobs_dir, std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);
  ~JobFolder();
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;

  // Writes job.json (0600, the service's own). Throws std::system_error.
  void write_job(const nlohmann::ordered_json& job) const;

  // Removes the folder with everything in it now, not waiting for the end
  // of the object.
  void remove() const;

  const fs::path& path() const { return path_; }
  fs::path job_file() const { return path_ / "job.json"; }

 private:
  fs::path path_;
};

// Kills every process whose working folder lies in `jobs_dir`, then removes
// everything in it; the number of processes ended.
int remove_stale_jobs(const fs::path& jobs_dir);

// What a folder holds: the space taken by everything beneath it (allocated
// blocks, so a sparse file counts what it holds) and the number of entries,
// links not followed. Counting stops past `max_entries` entries.
struct FolderUsage {
  std::uintmax_t bytes = 0;
  std::uintmax_t entries = 0;
};
FolderUsage folder_usage(const fs::path& folder, std::uintmax_t max_entries = UINTMAX_MAX);

// Looks at a folder every `period` on a thread of its own and calls `over`
// once (on that thread) when it holds more than `limits` allows (entries
// count too: empty files take no space but still fill a file system). Stops
// when it ends; `over` must stay callable until then.
class FolderWatch {
 public:
  static constexpr auto PERIOD = std::chrono::milliseconds(50);

  FolderWatch(fs::path folder, FolderUsage limits, std::function<void()> over,
              std::chrono::milliseconds period = PERIOD);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether `over` was called.
  bool tripped() const { return tripped_; }

 private:
  void watch(fs::path folder, FolderUsage limits, std::function<void()> over, std::chrono::milliseconds period);

  std::mutex mutex_;
  std::condition_variable stop_wanted_;
  bool stopping_ = false;
  std::atomic<bool> tripped_{false};
  std::thread thread_;
};

}  // namespace runner_service::worker
