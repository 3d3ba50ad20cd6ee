// The system-call filter of a confined worker child, built with libseccomp:
// everything a running interpreter needs stays allowed; creating processes,
// running programs, tracing, signalling other processes, sockets other than
// Unix-domain ones, changing identity or process group, and the kernel's
// administrative calls fail with EPERM (clone3 with ENOSYS, so threads fall
// back to clone). Calls of another architecture end the process.
//
//   if (seccomp_available()) install_syscall_filter();
#pragma once

namespace runner_service::confinement {

// Whether the kernel takes seccomp filters.
bool seccomp_available();

// Loads the filter into this process for good; sets no_new_privs on the way.
// Throws std::system_error.
void install_syscall_filter();

}  // namespace runner_service::confinement
