// What confines one worker child: its limits, the folders it may read, the
// one folder it may write, how that folder's total size is bounded, and the
// user it becomes. The runner builds a plan per run (plan_for_run) and hands
// it to the child inside the job file; the child applies it (confine.h)
// before the agent's code runs.
//
//   ConfinementPlan run = plan_for_run(base, 20);     // CPU limit, a user of its own when root
//   run.write_dir = job_dir;
//   job["confinement"] = run.to_json();
//   ConfinementPlan again = ConfinementPlan::from_json(job["confinement"]);
//
// Plain values; from_json throws std::invalid_argument for a record that is
// not one.
#pragma once

#include "runner_service/confinement/run_user.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner_service::confinement {

class ConfinementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address-space limit when ZURAZA_RUNNER_MEMORY_MB is unset.
inline constexpr std::int64_t DEFAULT_MEMORY_MB = 2048;
// The CPU limit lies this far past the run's time limit: the deadline kill
// comes first, the limit only catches what the wall clock does not.
inline constexpr std::int64_t CPU_GRACE_S = 2;
inline constexpr std::int64_t MAX_OPEN_FILES = 64;
inline constexpr std::int64_t MAX_FILE_BYTES = 32ll << 20;
// The job folder's total size when ZURAZA_RUNNER_DISK_MB is unset.
inline constexpr std::int64_t DEFAULT_DISK_MB = 64;
// Entries a job folder of its own file system may hold: empty files take no
// space but kernel memory.
inline constexpr std::int64_t MAX_JOB_ENTRIES = 16384;

// How the job folder's total size is bounded: a tmpfs of that size mounted
// on it in a mount namespace of the child's own (the service is root), the
// same in a user namespace of its own (unprivileged), or the job worker
// watching the folder and killing the run that passes it.
enum class DiskBound { tmpfs, user_namespace, watch };

const char* disk_bound_name(DiskBound bound);

// Which layers to apply; a layer the kernel lacks is switched off.
struct Layers {
  bool seccomp = true;
  bool landlock = true;
  bool rlimits = true;
  bool no_new_privs = true;
  bool user = true;
};

struct ConfinementPlan {
  Layers layers;
  std::int64_t memory_mb = DEFAULT_MEMORY_MB;
  std::int64_t cpu_seconds = 0;  // 0: no CPU limit
  std::vector<std::string> read_paths;  // files and folders readable beneath
  std::string write_dir;                // the job folder, readable and writable
  std::int64_t disk_mb = DEFAULT_DISK_MB;
  DiskBound disk = DiskBound::watch;
  // The unprivileged user and group to become (a root service's run);
  // nothing keeps the user.
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  nlohmann::ordered_json to_json() const;
  static ConfinementPlan from_json(const nlohmann::ordered_json& record);
};

// The plan of one run: `base` with the CPU limit of a `timeout_s` run and,
// when the service is root and the user layer is on, a uid and gid of its
// own (run_user.h). Throws ConfinementError when no such user is free.
ConfinementPlan plan_for_run(const ConfinementPlan& base, std::int64_t timeout_s);
// The same, the user chosen by `users`.
ConfinementPlan plan_for_run(const ConfinementPlan& base, std::int64_t timeout_s, RunUsers& users);

}  // namespace runner_service::confinement
