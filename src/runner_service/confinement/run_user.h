// The user of one run when the service is root: a uid, with the gid of the
// same number, from a range reserved for runs, that no running process holds
// and no account or group names, so that nothing else on the machine shares
// the run's identity (not even another run).
//
//   if (run_range_mapped()) plan.uid = plan.gid = free_run_id();   // nothing: all taken
//
// The range lies in the unassigned space between the container ranges and
// the foreign range that systemd documents. free_run_id reads the running
// processes (through their pidfds where the kernel tells their ids so, else
// /proc) and the account database on every call. A service that chooses a
// user for every run keeps a RunUsers, whose readings reuse the process
// descriptors of the reading before (a process new since then costs a
// descriptor; one gone is dropped):
//
//   RunUsers users;
//   plan.uid = plan.gid = users.free_run_id();
#pragma once

#include "brevane/process/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace runner_service::confinement {

inline constexpr std::uint32_t RUN_ID_FIRST = 1900000000;
inline constexpr std::uint32_t RUN_ID_COUNT = 65536;

// Whether this process's user namespace maps the whole range as uids and gids.
bool run_range_mapped();

// Every uid and gid a running process holds (real, effective, saved, file system).
std::unordered_set<std::uint32_t> ids_in_use();

// The first id of the range from `start` on (wrapping) that is not in `used`
// and that no account or group names; nothing when every one is taken.
std::optional<std::uint32_t> choose_run_id(const std::unordered_set<std::uint32_t>& used, std::uint32_t start);

// choose_run_id over ids_in_use() from a random start.
std::optional<std::uint32_t> free_run_id();

// The same readings, each as exact as a fresh one, keeping the process
// descriptors from one to the next. Thread-safe.
class RunUsers {
 public:
  RunUsers();
  std::unordered_set<std::uint32_t> ids_in_use();
  std::optional<std::uint32_t> free_run_id();

 private:
  const std::size_t keep_;
  std::mutex mutex_;
  std::unordered_map<pid_t, brevane::process_manager::UniqueFd> known_;
};

}  // namespace runner_service::confinement
