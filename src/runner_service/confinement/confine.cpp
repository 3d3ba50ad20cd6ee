#include "runner_service/confinement/confine.h"

#include "runner_service/confinement/landlock.h"
#include "runner_service/confinement/syscall_filter.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace runner_service::confinement {
namespace {

// The account a root service's children run as.
constexpr const char* UNPRIVILEGED_USER = "nobody";

[[noreturn]] void fail(const std::string& layer, const std::string& why) {
  throw ConfinementError("cannot confine the worker (" + layer + "): " + why);
}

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
    const rlimit cpu{static_cast<rlim_t>(plan.cpu_seconds), static_cast<rlim_t>(plan.cpu_seconds + 1)};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) fail("rlimits", std::string("cpu: ") + std::strerror(errno));
  }
  set_limit(RLIMIT_NOFILE, MAX_OPEN_FILES, "open files");
  set_limit(RLIMIT_FSIZE, MAX_FILE_BYTES, "file size");
  set_limit(RLIMIT_CORE, 0, "core files");
  // A write past the file-size limit fails with EFBIG instead of ending the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

void drop_user(const ConfinementPlan& plan) {
  if (!plan.uid || !plan.gid) fail("user", "no unprivileged user to run as");
  if (::setgroups(0, nullptr) != 0 || ::setresgid(*plan.gid, *plan.gid, *plan.gid) != 0 ||
      ::setresuid(*plan.uid, *plan.uid, *plan.uid) != 0) {
    fail("user", std::strerror(errno));
  }
  if (::geteuid() == 0 || ::getuid() == 0) fail("user", "still root after the change of user");
}

LayerState user_state(SandboxProbe& probe) {
  if (::geteuid() != 0) return {true, "the service's own user (uid " + std::to_string(::geteuid()) + ")"};
  const passwd* entry = ::getpwnam(UNPRIVILEGED_USER);
  if (entry == nullptr || entry->pw_uid == 0) return {false, "no unprivileged user '" + std::string(UNPRIVILEGED_USER) + "'"};
  probe.uid = entry->pw_uid;
  probe.gid = entry->pw_gid;
  return {true, std::string(UNPRIVILEGED_USER) + " (uid " + std::to_string(entry->pw_uid) + ")"};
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
  probe.no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) >= 0
                           ? LayerState{true, "no_new_privs"}
                           : LayerState{false, "the kernel has no no_new_privs"};
  probe.user = user_state(probe);
  return probe;
}

Layers SandboxProbe::layers() const {
  return {seccomp.active, landlock.active, rlimits.active, no_new_privs.active, user.active};
}

std::vector<std::string> SandboxProbe::missing() const {
  std::vector<std::string> names;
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
          {"user", layer_json(user)}};
}

void die_with_parent(pid_t expected_parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("parent death signal", std::strerror(errno));
  if (::getppid() != expected_parent) fail("parent death signal", "the service is gone");
}

void confine(const ConfinementPlan& plan) {
  brevane::process_manager::UniqueFd rules;
  try {
    if (plan.layers.landlock) rules = file_access_ruleset(plan.read_paths, plan.write_dir);
  } catch (const std::system_error& e) {
    fail("landlock", e.what());
  }
  if (plan.layers.rlimits) apply_limits(plan);
  if (plan.layers.user && ::geteuid() == 0) {
    // A change of user clears the parent death signal: it is asked for again.
    const pid_t parent = ::getppid();
    drop_user(plan);
    die_with_parent(parent);
  }
  if (plan.layers.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail("no_new_privs", std::strerror(errno));
  }
  try {
    if (rules) enter_ruleset(rules);
  } catch (const std::system_error& e) {
    fail("landlock", e.what());
  }
  try {
    if (plan.layers.seccomp) install_syscall_filter();
  } catch (const std::system_error& e) {
    fail("seccomp", e.what());
  }
}

}  // namespace runner_service::confinement
