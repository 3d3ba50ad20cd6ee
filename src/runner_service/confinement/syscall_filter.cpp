#include "runner_service/confinement/syscall_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace runner_service::confinement {
namespace {

// Denied outright: new processes and programs, tracing and other processes'
// memory, identity, sessions and groups, and the kernel's administration.
constexpr const char* DENIED[] = {
    "fork", "vfork", "execve", "execveat",
    "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "kcmp",
    "pidfd_open", "pidfd_getfd", "pidfd_send_signal", "tkill", "rt_sigqueueinfo",
    "setsid", "setpgid", "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid",
    "setgroups", "setfsuid", "setfsgid", "capset", "prctl", "personality",
    "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "mount_setattr", "move_mount",
    "open_tree", "fsopen", "fsconfig", "fsmount", "fspick",
    "swapon", "swapoff", "reboot", "kexec_load", "kexec_file_load", "init_module", "finit_module",
    "delete_module", "acct", "quotactl", "syslog", "settimeofday", "clock_settime", "clock_adjtime",
    "adjtimex", "iopl", "ioperm", "vhangup",
    "bpf", "perf_event_open", "userfaultfd", "fanotify_init", "keyctl", "add_key", "request_key",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    "open_by_handle_at", "name_to_handle_at", "mknod", "mknodat", "move_pages", "migrate_pages",
};

struct ContextFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextFree>;

void check(int rc, const char* what) {
  if (rc < 0) throw std::system_error(-rc, std::generic_category(), what);
}

// Adds one rule for a call this architecture knows; others are skipped.
template <class... Args>
void rule(scmp_filter_ctx ctx, std::uint32_t action, const char* name, Args... args) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR) return;
  check(seccomp_rule_add(ctx, action, number, sizeof...(args), args...), name);
}

}  // namespace

bool seccomp_available() { return seccomp_api_get() >= 1; }

void install_syscall_filter() {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) throw std::system_error(ENOMEM, std::generic_category(), "seccomp_init");
  scmp_filter_ctx c = ctx.get();
  check(seccomp_attr_set(c, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "seccomp bad-arch action");
  const std::uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : DENIED) rule(c, deny, name);
  rule(c, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  rule(c, deny, "clone", SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  rule(c, deny, "socket", SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  rule(c, deny, "ioctl", SCMP_A1(SCMP_CMP_EQ, TIOCSTI));
  // Signals only to itself.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  rule(c, deny, "kill", SCMP_A0(SCMP_CMP_NE, self));
  rule(c, deny, "tgkill", SCMP_A0(SCMP_CMP_NE, self));
  rule(c, deny, "rt_tgsigqueueinfo", SCMP_A0(SCMP_CMP_NE, self));
  check(seccomp_load(c), "seccomp_load");
}

}  // namespace runner_service::confinement
