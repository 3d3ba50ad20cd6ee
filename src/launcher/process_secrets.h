// Keeps the service's tokens out of reach of other processes once its
// settings hold them: the token variables (runner_service::worker::
// SECRET_VARIABLES) leave the process's environment, their text in the
// original environment block is overwritten so that /proc/<pid>/environ no
// longer shows it, and the process is marked not dumpable (no core file, no
// ptrace or /proc/<pid>/mem of it by other processes of the same user).
//
//   serve::config::settings(); runner_service::config::settings();   // read first
//   withdraw_secrets();
//
// Call once on the main thread before any other thread starts: the
// environment is not thread-safe. Children started later inherit none of
// the variables.
#pragma once

namespace launcher::process_secrets {

// Unsets the variables and zeroes every "NAME=value" text they had. Throws
// std::system_error when the process cannot be marked not dumpable.
void withdraw_secrets();

}  // namespace launcher::process_secrets
