// The confinement of a worker child, applied once, in the child, after it
// has attached to the application and applied the setup steps and before the
// agent's code runs; and the probe that tells the service which of its
// layers this machine offers.
//
//   die_with_parent(expected_parent);   // first thing in the child
//   ...attach, setup...
//   confine(plan);                      // throws ConfinementError; the code must not run then
//
// Order inside confine: resource limits, the unprivileged user, no new
// privileges, Landlock (its paths are opened before the user changes), the
// system-call filter last (it forbids the calls the steps before need).
// After it the process reads only plan.read_paths and plan.write_dir, writes
// only the latter, creates no process, runs no program, opens no socket but
// a Unix-domain one, and signals or traces no other process.
#pragma once

#include "runner_service/confinement/plan.h"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace runner_service::confinement {

class ConfinementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One layer as the probe found it.
struct LayerState {
  bool active = false;
  std::string detail;
};

// What this machine offers, probed once by the service.
struct SandboxProbe {
  LayerState seccomp, landlock, rlimits, no_new_privs, user;
  // The user a root service's children become.
  std::optional<std::uint32_t> uid, gid;

  static SandboxProbe run();
  // The plan's layers: those found active.
  Layers layers() const;
  // Names of the layers found missing, in the order above.
  std::vector<std::string> missing() const;
  // {"required", "complete", "seccomp": {"active", "detail"}, ...}.
  nlohmann::ordered_json to_json(bool required) const;
};

// Ends this process with SIGKILL when its parent goes; throws
// ConfinementError when the parent is no longer `expected_parent` (it went
// before the request took effect).
void die_with_parent(pid_t expected_parent);

// Applies every layer the plan switches on; throws ConfinementError naming
// the layer that failed.
void confine(const ConfinementPlan& plan);

}  // namespace runner_service::confinement
