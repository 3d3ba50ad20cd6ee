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
// confines: "its own pid" is the pid at install_syscall_filter time.
//
//   if (seccomp_available()) install_syscall_filter();
#pragma once

namespace runner_service::confinement {

// Whether the kernel takes seccomp filters.
bool seccomp_available();

// Loads both filters into this process for good; sets no_new_privs on the
// way. Throws std::system_error.
void install_syscall_filter();

}  // namespace runner_service::confinement
