// The system-call filters of a confined worker child, built with libseccomp.
// Two filters, both in force (the kernel takes the stricter answer):
//
// - refused calls: everything a running interpreter needs stays allowed;
//   creating processes, running programs, tracing, signalling another
//   process, any new socket or connect, changing identity or process group,
//   changing a file's mode, owner, times or extended attributes, and the
//   kernel's administrative calls fail with EPERM (clone3 with ENOSYS, so
//   threads fall back to clone);
// - calls on itself only: a call that names a process (its limits,
//   priority, scheduling, CPUs, I/O priority) is allowed for pid 0 and the
//   child's own pid only, and every call this libseccomp cannot name (newer
//   than it, so none it could judge) fails with EPERM.
//
// Calls of another architecture end the process. Built in the process it
// confines: "its own pid" is the pid at build time. A process may build them
// early (before it knows its job) and load them when it confines itself.
//
//   if (seccomp_available()) install_syscall_filter();
//   SyscallFilterProgram filters = build_syscall_filter();   // early
//   load_syscall_filter(filters);                           // later
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace runner_service::confinement {

// Both filters of one process as the kernel takes them (sock_filter arrays),
// in the order they are loaded, and the process they were built for.
struct SyscallFilterProgram {
  std::vector<std::string> filters;
  pid_t built_for = 0;
};

// Whether the kernel takes seccomp filters.
bool seccomp_available();

// Both filters for this process (its pid now). Throws std::system_error.
SyscallFilterProgram build_syscall_filter();

// Loads them into this process for good; sets no_new_privs first, as
// libseccomp's own loading does. Throws std::system_error (EINVAL for
// filters built for another process: they would judge its calls on itself).
void load_syscall_filter(const SyscallFilterProgram& program);

// Builds both filters for this process and loads them.
void install_syscall_filter();

}  // namespace runner_service::confinement
