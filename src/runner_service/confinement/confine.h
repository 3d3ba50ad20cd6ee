// The confinement of a worker child, applied once, in the child, after it
// has attached to the application and applied the setup steps and before the
// agent's code runs; and the probe that tells the service which of its
// layers this machine offers.
//
//   die_with_parent(expected_parent);   // first thing in the child
//   ...attach, setup...
//   confine(plan);                      // throws ConfinementError; the code must not run then
//
// Order inside confine: the job folder's own file system (plan.disk), the
// Landlock rules (their paths opened before the user changes), resource
// limits, the run's user (or, in a user namespace, no capabilities), no new
// privileges, Landlock, the system-call filters last (they forbid the calls
// the steps before need). After it the process reads only plan.read_paths
// and plan.write_dir, writes only the latter (at most plan.disk_mb in all),
// creates no process, runs no program, opens and connects no socket, changes
// no file's mode, owner, times or attributes, and signals, traces or
// reconfigures no other process.
#pragma once

#include "runner_service/confinement/plan.h"
#include "runner_service/confinement/syscall_filter.h"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner_service::confinement {

// One layer as the probe found it.
struct LayerState {
  bool active = false;
  std::string detail;
};

// What this machine offers, probed once by the service.
struct SandboxProbe {
  LayerState seccomp, landlock, rlimits, no_new_privs, user;
  // How the job folder's size is bounded; always active (the watch at least).
  LayerState disk;
  DiskBound disk_bound = DiskBound::watch;

  static SandboxProbe run();
  // The plan's layers: those found active.
  Layers layers() const;
  // Names of the layers found missing, in the order above.
  std::vector<std::string> missing() const;
  // {"required", "complete", "seccomp": {"active", "detail"}, ...,
  //  "disk": {"active", "detail", "bound"}}.
  nlohmann::ordered_json to_json(bool required) const;
};

// Ends this process with SIGKILL when its parent goes; throws
// ConfinementError when the parent is no longer `expected_parent` (it went
// before the request took effect).
void die_with_parent(pid_t expected_parent);

// Applies every layer the plan switches on, with the system-call filters
// this process built for itself earlier (syscall_filter.h) or, without them,
// built now; throws ConfinementError naming the layer that failed.
void confine(const ConfinementPlan& plan, const std::optional<SyscallFilterProgram>& filters = std::nullopt);

}  // namespace runner_service::confinement
