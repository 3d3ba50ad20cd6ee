// What /proc tells of other processes, read from outside as a watcher would.
//
//   for (pid_t child : children_of(service_pid)) read_proc_file(child, "maps");
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The processes whose parent is `parent` now.
std::vector<pid_t> children_of(pid_t parent);

// /proc/<pid>/<name> as text; empty when it cannot be read.
std::string read_proc_file(pid_t pid, const std::string& name);

}  // namespace testing_support
