/*
 * Finds out which confinement layers the machine offers and puts a plan's layers on the calling
 * process. SandboxProbe::run asks about each layer without confining the process that asks; its
 * result can fill a plan's layers and disk bound. confine then changes the process itself, and
 * steps already done stay in force when a later one throws. Both go by the effective uid, so a
 * probe holds for children started with the same one.
 */
#include "runner_service/confinement/confine.h"

#include "runner_service/confinement/job_mount.h"
#include "runner_service/confinement/landlock.h"
#include "runner_service/confinement/run_user.h"
#include "runner_service/confinement/syscall_filter.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <system_error>

namespace runner_service::confinement {
namespace {

[[noreturn]] void fail(const std::string& layer, const std::string& why) {
  throw ConfinementError("cannot confine the worker (" + layer + "): " + why);
}

// Soft and hard limit are set alike, so a process without privilege cannot raise the limit again.
void set_limit(int resource, rlim_t value, const char* name) {
  const rlimit limit{value, value};
  if (::setrlimit(resource, &limit) != 0) fail("rlimits", std::string(name) + ": " + std::strerror(errno));
}

void apply_limits(const ConfinementPlan& plan) {
#ifndef __SANITIZE_ADDRESS__
  set_limit(RLIMIT_AS, static_cast<rlim_t>(plan.memory_mb) << 20, "address space");
#else
  // AddressSanitizer maps terabytes of shadow memory: its builds cannot run
  // under an address-space limit.
  (void)plan.memory_mb;
#endif
  if (plan.cpu_seconds > 0) {
    // The soft limit raises SIGXCPU, the hard one SIGKILL a second later: a 20-second run has
    // cpu_seconds 22, hence 22 and 23.
    const rlimit cpu{static_cast<rlim_t>(plan.cpu_seconds), static_cast<rlim_t>(plan.cpu_seconds + 1)};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) fail("rlimits", std::string("cpu: ") + std::strerror(errno));
  }
  set_limit(RLIMIT_NOFILE, MAX_OPEN_FILES, "open files");
  // No file may outgrow the folder's total: with disk_mb 64 the 32 MiB cap holds, with 16 the
  // limit is 16 MiB.
  set_limit(RLIMIT_FSIZE, std::min<rlim_t>(MAX_FILE_BYTES, static_cast<rlim_t>(plan.disk_mb) << 20), "file size");
  set_limit(RLIMIT_CORE, 0, "core files");
  // A write past the file-size limit fails with EFBIG instead of ending the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

void drop_user(const ConfinementPlan& plan) {
  if (!plan.uid || !plan.gid) fail("user", "no unprivileged user to run as");
  // Groups go first and the uid last, because without root the process may no longer change its
  // groups. Real, effective and saved ids change together, which leaves no old id to return to.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(*plan.gid, *plan.gid, *plan.gid) != 0 ||
      ::setresuid(*plan.uid, *plan.uid, *plan.uid) != 0) {
    fail("user", std::strerror(errno));
  }
  // Catches a plan that names uid 0, for which setresuid succeeds.
  if (::geteuid() == 0 || ::getuid() == 0) fail("user", "still root after the change of user");
}

LayerState user_state() {
  if (::geteuid() != 0) return {true, "the service's own user (uid " + std::to_string(::geteuid()) + ")"};
  const std::string range = std::to_string(RUN_ID_FIRST) + " to " + std::to_string(RUN_ID_FIRST + RUN_ID_COUNT - 1);
  // With these ids unmapped setresuid would fail in the child, so the layer is reported missing
  // beforehand.
  if (!run_range_mapped()) return {false, "this user namespace does not map the run users " + range};
  return {true, "a user of its own per run (uid and gid from " + range + ", held by no process)"};
}

// The strongest bound of the job folder's size that this machine allows.
std::pair<DiskBound, LayerState> disk_state() {
  // Root tries only tmpfs and other users only the user namespace; when the trial mount fails, as
  // for root in a container without CAP_SYS_ADMIN, either falls back to the watch.
  if (::geteuid() == 0) {
    if (job_mount_works(DiskBound::tmpfs)) return {DiskBound::tmpfs, {true, "tmpfs in a private mount namespace"}};
  } else if (job_mount_works(DiskBound::user_namespace)) {
    return {DiskBound::user_namespace, {true, "tmpfs in a private user and mount namespace"}};
  }
  return {DiskBound::watch, {true, "file-size limit and the job worker watching the folder (no private mount)"}};
}

// The job folder as a file system of its own, entered again (the working
// folder still names the one beneath the mount).
void mount_private_folder(const ConfinementPlan& plan) {
  // The mount is made before drop_user, yet its mode 0700 admits only the owner, so a root run
  // must give it the ids the process takes later.
  const bool root_run = plan.layers.user && ::geteuid() == 0 && plan.uid && plan.gid;
  try {
    mount_job_folder(plan.disk, plan.write_dir, plan.disk_mb, root_run ? *plan.uid : ::getuid(),
                     root_run ? *plan.gid : ::getgid());
  } catch (const std::system_error& e) {
    fail("disk", e.what());
  }
  if (::chdir(plan.write_dir.c_str()) != 0) fail("disk", std::string("cannot enter the job folder: ") + std::strerror(errno));
}

nlohmann::ordered_json layer_json(const LayerState& layer) {
  return {{"active", layer.active}, {"detail", layer.detail}};
}

}  // namespace

SandboxProbe SandboxProbe::run() {
  SandboxProbe probe;
  probe.seccomp = seccomp_available() ? LayerState{true, "system-call filter"}
                                      : LayerState{false, "the kernel takes no seccomp filters"};
  const int abi = landlock_abi();
  probe.landlock = abi >= 1 ? LayerState{true, "ABI " + std::to_string(abi)}
                            : LayerState{false, "the kernel has no Landlock (or it is off)"};
  rlimit current{};
  probe.rlimits = ::getrlimit(RLIMIT_AS, &current) == 0 ? LayerState{true, "address space, CPU, files, no core"}
                                                        : LayerState{false, std::strerror(errno)};
  // A kernel that knows the flag returns 0 or 1, so 0 (not set yet) still means available.
  probe.no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) >= 0
                           ? LayerState{true, "no_new_privs"}
                           : LayerState{false, "the kernel has no no_new_privs"};
  probe.user = user_state();
  std::tie(probe.disk_bound, probe.disk) = disk_state();
  return probe;
}

Layers SandboxProbe::layers() const {
  // Filled by position: the order must match the fields of Layers, and as all are bool a swap
  // would compile unnoticed.
  return {seccomp.active, landlock.active, rlimits.active, no_new_privs.active, user.active};
}

std::vector<std::string> SandboxProbe::missing() const {
  std::vector<std::string> names;
  // disk is left out because disk_state reports it active in every case, so falling back to the
  // watch does not make the set incomplete.
  const std::pair<const char*, const LayerState*> all[] = {
      {"seccomp", &seccomp}, {"landlock", &landlock}, {"rlimits", &rlimits}, {"no_new_privs", &no_new_privs}, {"user", &user}};
  for (const auto& [name, layer] : all) {
    if (!layer->active) names.emplace_back(name);
  }
  return names;
}

nlohmann::ordered_json SandboxProbe::to_json(bool required) const {
  return {{"required", required},           {"complete", missing().empty()},
          {"seccomp", layer_json(seccomp)}, {"landlock", layer_json(landlock)},
          {"rlimits", layer_json(rlimits)}, {"no_new_privs", layer_json(no_new_privs)},
          {"user", layer_json(user)},
          {"disk", {{"active", disk.active}, {"detail", disk.detail}, {"bound", disk_bound_name(disk_bound)}}}};
}

void die_with_parent(pid_t expected_parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("parent death signal", std::strerror(errno));
  // Checked after the request: a parent that died before it sends no signal but has left this
  // process to another parent, while a later death is covered by the signal.
  if (::getppid() != expected_parent) fail("parent death signal", "the service is gone");
}

void confine(const ConfinementPlan& plan, const std::optional<SyscallFilterProgram>& filters) {
  // First: Landlock's rules must name the new file system, not the folder beneath it.
  if (plan.disk != DiskBound::watch) mount_private_folder(plan);
  brevane::process_manager::UniqueFd rules;
  try {
    if (plan.layers.landlock) rules = file_access_ruleset(plan.read_paths, plan.write_dir);
  } catch (const std::system_error& e) {
    fail("landlock", e.what());
  }
  // Limits come before the change of user: an inherited hard limit below the plan's value can be
  // raised only with privilege.
  if (plan.layers.rlimits) apply_limits(plan);
  if (plan.layers.user && ::geteuid() == 0) {
    // A change of user clears the parent death signal: it is asked for again.
    const pid_t parent = ::getppid();
    drop_user(plan);
    die_with_parent(parent);
  } else if (plan.disk == DiskBound::user_namespace) {
    try {
      drop_capabilities();  // those of the user namespace it made
    } catch (const std::system_error& e) {
      fail("disk", e.what());
    }
  }
  // Landlock and seccomp refuse a process that has neither this flag nor CAP_SYS_ADMIN, and the
  // steps above may have given up the latter.
  if (plan.layers.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail("no_new_privs", std::strerror(errno));
  }
  try {
    if (rules) enter_ruleset(rules);
  } catch (const std::system_error& e) {
    fail("landlock", e.what());
  }
  try {
    if (plan.layers.seccomp) filters ? load_syscall_filter(*filters) : install_syscall_filter();
  } catch (const std::system_error& e) {
    fail("seccomp", e.what());
  }
}

}  // namespace runner_service::confinement
