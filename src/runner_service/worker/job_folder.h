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
// service that was killed) and removes every job folder.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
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

  const fs::path& path() const { return path_; }
  fs::path job_file() const { return path_ / "job.json"; }

 private:
  fs::path path_;
};

// Kills every process whose working folder lies in `jobs_dir`, then removes
// everything in it; the number of processes ended.
int remove_stale_jobs(const fs::path& jobs_dir);

}  // namespace runner_service::worker
