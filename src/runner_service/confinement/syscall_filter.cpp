#include "runner_service/confinement/syscall_filter.h"

#include "brevane/process/unique_fd.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

namespace runner_service::confinement {
namespace {

// Refused outright: new processes and programs, tracing and other processes'
// memory, identity, sessions and groups, sockets, file modes, owners, times
// and extended attributes, and the kernel's administration.
constexpr const char* DENIED[] = {
    "fork", "vfork", "execve", "execveat",
    "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "process_mrelease", "kcmp",
    "pidfd_open", "pidfd_getfd", "pidfd_send_signal", "tkill", "move_pages", "migrate_pages",
    "setsid", "setpgid", "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid",
    "setgroups", "setfsuid", "setfsgid", "capset", "prctl", "personality",
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
    "utime", "utimes", "futimesat", "utimensat",
    "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
    "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "mount_setattr", "move_mount",
    "open_tree", "fsopen", "fsconfig", "fsmount", "fspick",
    "swapon", "swapoff", "reboot", "kexec_load", "kexec_file_load", "init_module", "finit_module",
    "delete_module", "acct", "quotactl", "quotactl_fd", "syslog", "settimeofday", "clock_settime",
    "clock_adjtime", "adjtimex", "iopl", "ioperm", "vhangup",
    "bpf", "perf_event_open", "userfaultfd", "fanotify_init", "keyctl", "add_key", "request_key",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    "open_by_handle_at", "name_to_handle_at", "mknod", "mknodat",
};

// Calls whose first argument is a pid: allowed for 0 and the child itself.
constexpr const char* ON_A_PROCESS[] = {
    "prlimit64", "sched_setaffinity", "sched_getaffinity", "sched_setscheduler", "sched_getscheduler",
    "sched_setparam", "sched_getparam", "sched_setattr", "sched_getattr", "sched_rr_get_interval",
    "get_robust_list",
};

// The kernel reads these command arguments as 32-bit numbers, whatever the
// upper half of the register holds.
constexpr scmp_datum_t LOW_32 = 0xffffffffu;

struct ContextFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextFree>;

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

void check(int rc, const char* what) {
  if (rc < 0) fail(-rc, what);
}

// Adds one rule for a call this architecture knows; others are skipped.
template <class... Args>
void rule(scmp_filter_ctx ctx, std::uint32_t action, const char* name, Args... args) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR) return;
  check(seccomp_rule_add(ctx, action, number, sizeof...(args), args...), name);
}

Context new_filter(std::uint32_t default_action) {
  Context ctx(seccomp_init(default_action));
  if (!ctx) throw std::system_error(ENOMEM, std::generic_category(), "seccomp_init");
  check(seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "seccomp bad-arch action");
  // A binary tree of call numbers: the same answers, and the kernel checks a
  // few hundred rules far faster as a tree than as one long list on loading.
  check(seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2), "seccomp optimisation");
  return ctx;
}

void refused_calls(scmp_filter_ctx c, scmp_datum_t self) {
  const std::uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : DENIED) rule(c, deny, name);
  rule(c, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  rule(c, deny, "clone", SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // No faked terminal input, no file flags (chattr) or project attributes.
  for (const scmp_datum_t command : {scmp_datum_t{TIOCSTI}, scmp_datum_t{FS_IOC_SETFLAGS}, scmp_datum_t{FS_IOC32_SETFLAGS},
                                     scmp_datum_t{FS_IOC_FSSETXATTR}}) {
    rule(c, deny, "ioctl", SCMP_A1(SCMP_CMP_MASKED_EQ, LOW_32, command));
  }
  // An owner of a descriptor's signals would be another process to signal.
  rule(c, deny, "fcntl", SCMP_A1(SCMP_CMP_MASKED_EQ, LOW_32, F_SETOWN));
  rule(c, deny, "fcntl", SCMP_A1(SCMP_CMP_MASKED_EQ, LOW_32, F_SETOWN_EX));
  // Signals only to itself (0 and negative pids name process groups).
  for (const char* name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    rule(c, deny, name, SCMP_A0(SCMP_CMP_NE, self));
  }
}

bool acts_on_a_process(std::string_view name) {
  for (const char* listed : ON_A_PROCESS) {
    if (name == listed) return true;
  }
  return name == "setpriority" || name == "getpriority" || name == "ioprio_set" || name == "ioprio_get";
}

// Allows a call that names a process (by `which` and `who` for the priority
// calls) only for 0 and `self`.
void allow_on_itself(scmp_filter_ctx c, std::string_view name, int number, scmp_datum_t self) {
  for (const scmp_datum_t who : {scmp_datum_t{0}, self}) {
    if (name == "setpriority" || name == "getpriority") {
      check(seccomp_rule_add(c, SCMP_ACT_ALLOW, number, 2, SCMP_A0(SCMP_CMP_EQ, PRIO_PROCESS), SCMP_A1(SCMP_CMP_EQ, who)),
            name.data());
    } else if (name == "ioprio_set" || name == "ioprio_get") {
      check(seccomp_rule_add(c, SCMP_ACT_ALLOW, number, 2, SCMP_A0(SCMP_CMP_EQ, IOPRIO_WHO_PROCESS),
                             SCMP_A1(SCMP_CMP_EQ, who)),
            name.data());
    } else {
      check(seccomp_rule_add(c, SCMP_ACT_ALLOW, number, 1, SCMP_A0(SCMP_CMP_EQ, who)), name.data());
    }
  }
}

// The highest call number looked up: beyond every architecture's table.
constexpr int MAX_CALL_NUMBER = 1024;

void calls_on_itself(scmp_filter_ctx c, scmp_datum_t self) {
  for (int number = 0; number < MAX_CALL_NUMBER; ++number) {
    std::unique_ptr<char, decltype(&std::free)> name(seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number),
                                                     &std::free);
    if (!name) continue;  // unknown to this libseccomp: refused by the default action
    if (acts_on_a_process(name.get())) allow_on_itself(c, name.get(), number, self);
    else check(seccomp_rule_add(c, SCMP_ACT_ALLOW, number, 0), name.get());
  }
}

// The program libseccomp would load for `ctx`, as bytes.
std::string exported(scmp_filter_ctx ctx) {
  brevane::process_manager::UniqueFd file(::memfd_create("seccomp-filter", MFD_CLOEXEC));
  if (!file) fail(errno, "memfd_create");
  check(seccomp_export_bpf(ctx, file.get()), "seccomp_export_bpf");
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) fail(EPROTO, "seccomp_export_bpf");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (::pread(file.get(), bytes.data(), bytes.size(), 0) != size) fail(errno, "pread");
  return bytes;
}

}  // namespace

bool seccomp_available() { return seccomp_api_get() >= 1; }

SyscallFilterProgram build_syscall_filter() {
  const pid_t self = ::getpid();
  const auto pid = static_cast<scmp_datum_t>(self);
  Context on_itself = new_filter(SCMP_ACT_ERRNO(EPERM));
  calls_on_itself(on_itself.get(), pid);
  Context refused = new_filter(SCMP_ACT_ALLOW);
  refused_calls(refused.get(), pid);
  // The refusals go last: the kernel runs the newest filter first and keeps
  // its errno when both refuse (clone3's ENOSYS).
  return {{exported(on_itself.get()), exported(refused.get())}, self};
}

void load_syscall_filter(const SyscallFilterProgram& program) {
  if (program.built_for != ::getpid()) fail(EINVAL, "system-call filters of another process");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno, "no_new_privs");
  for (const std::string& filter : program.filters) {
    sock_fprog code{static_cast<unsigned short>(filter.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(filter.data()))};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &code) != 0) {
      fail(errno, "seccomp_load");
    }
  }
}

void install_syscall_filter() { load_syscall_filter(build_syscall_filter()); }

}  // namespace runner_service::confinement
