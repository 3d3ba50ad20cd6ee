// What confines one worker child: its limits, the folders it may read, the
// one folder it may write, and the user it becomes. The runner builds a plan
// per run and hands it to the child inside the job file; the child applies
// it (confine.h) before the agent's code runs.
//
//   ConfinementPlan plan = {.memory_mb = 2048, .cpu_seconds = 22, .write_dir = job_dir};
//   job["confinement"] = plan.to_json();
//   ConfinementPlan again = ConfinementPlan::from_json(job["confinement"]);
//
// Plain values; from_json throws std::invalid_argument for a record that is
// not one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner_service::confinement {

// The address-space limit when ZURAZA_RUNNER_MEMORY_MB is unset.
inline constexpr std::int64_t DEFAULT_MEMORY_MB = 2048;
// The CPU limit lies this far past the run's time limit: the deadline kill
// comes first, the limit only catches what the wall clock does not.
inline constexpr std::int64_t CPU_GRACE_S = 2;
inline constexpr std::int64_t MAX_OPEN_FILES = 64;
inline constexpr std::int64_t MAX_FILE_BYTES = 32ll << 20;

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
  // The unprivileged user and group to become; nothing keeps the user.
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  nlohmann::ordered_json to_json() const;
  static ConfinementPlan from_json(const nlohmann::ordered_json& record);
};

}  // namespace runner_service::confinement
