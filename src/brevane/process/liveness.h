// Whether a process id names a live process, and killing a process with
// everything it started, for processes known only by id (pid files, the
// service discovery file). Stateless; any thread may call these.
//
//   if (process_alive(pid)) kill_process_tree(pid);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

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

// Kills `pid` and all its descendants with SIGKILL: each of them (found
// through /proc, so children that moved to process groups of their own are
// reached too) with the whole group it leads, a process that leads no group,
// or that leads the caller's own group, alone. `pid` is stopped first so it
// starts nothing new meanwhile. True when a signal reached `pid`.
bool kill_process_tree(pid_t pid);

// The parent of `pid`, 0 when it cannot be read.
pid_t parent_of(pid_t pid);

// Every process below `root` (children, their children, ...), from one walk
// over /proc; empty when there are none.
std::vector<pid_t> descendants(pid_t root);

}  // namespace brevane::process_manager
