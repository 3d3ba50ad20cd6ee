// Whether a process id names a live process, and killing a process with
// everything it started, for processes known only by id (pid files, the
// service discovery file). Stateless; any thread may call these.
//
//   if (process_alive(pid)) kill_process_tree(pid);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace brevane::process_manager {

// True when `pid` names a process that has not ended: kill(pid, 0) succeeds
// or is refused for lack of permission (the process exists). A zombie (ended,
// not yet reaped) or a process in the dead state counts as dead. Ids of 0 or
// below are never alive.
bool process_alive(pid_t pid);

// When the process started, in clock ticks after boot: together with the pid
// it names one process for good, since a reused pid starts later. Nothing
// when the process is gone or its record cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// Kills `pid` and its descendants with SIGKILL. Children started in a new
// process group take their descendants along in that group, so this signals
// the whole group when `pid` leads one; a process that leads no group, or
// that leads the caller's own group, is killed alone. True when a signal was
// delivered.
bool kill_process_tree(pid_t pid);

}  // namespace brevane::process_manager
