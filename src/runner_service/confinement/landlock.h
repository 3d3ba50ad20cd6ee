// Landlock through its kernel interface: the ABI this kernel offers, and a
// ruleset that allows reading beneath some paths, everything beneath one
// folder, no TCP, and (from ABI 6) no signals or abstract sockets outside.
//
//   UniqueFd rules = file_access_ruleset({"/usr", kb}, job_dir);   // paths opened now
//   ...change user, set no_new_privs...
//   enter_ruleset(rules);                                          // restricted for good
//
// The header of this distribution predates the network and scope parts of
// the interface; their stable kernel values are declared here.
#pragma once

#include "brevane/process/unique_fd.h"

#include <string>
#include <vector>

namespace runner_service::confinement {

// 0 when the kernel has no Landlock (or it is switched off).
int landlock_abi();

// The ruleset: reading beneath `read_paths`, everything beneath `write_dir`,
// /dev/null. Paths that do not exist are left out; the others are opened
// here, so they may lie below folders this process cannot enter later.
// Throws std::system_error (ENOSYS without Landlock).
brevane::process_manager::UniqueFd file_access_ruleset(const std::vector<std::string>& read_paths,
                                                       const std::string& write_dir);

// Restricts this process to the ruleset for good. Needs no_new_privs (or
// CAP_SYS_ADMIN). Throws std::system_error.
void enter_ruleset(const brevane::process_manager::UniqueFd& ruleset);

}  // namespace runner_service::confinement
