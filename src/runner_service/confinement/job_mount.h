// The job folder as a file system of its own: a tmpfs of a fixed size (and
// a fixed number of entries) mounted on it in a mount namespace that only
// the worker child lives in, so that the service never sees the mount and it
// goes with the child. As root the child only needs a new mount namespace;
// unprivileged, it first enters a user namespace of its own that maps its
// own uid and gid (and then gives up the capabilities it holds there).
//
//   mount_job_folder(DiskBound::tmpfs, "/app/.tmp/jobs/job_x", 64, uid, gid);   // then chdir there again
//   if (job_mount_works(DiskBound::user_namespace)) ...                        // the start-up probe
//
// The folder's former content (job.json) is hidden under the mount.
#pragma once

#include "runner_service/confinement/plan.h"

#include <sys/types.h>

#include <string>

namespace runner_service::confinement {

// Mounts the tmpfs on `folder` (mode 0700, owned by uid and gid) after
// entering the namespaces of `bound` (tmpfs or user_namespace). Needs a
// single-threaded process. Throws std::system_error.
void mount_job_folder(DiskBound bound, const std::string& folder, std::int64_t size_mb, uid_t uid, gid_t gid);

// Whether a forked child of this process can do so (it mounts over its own
// view of "/" and ends).
bool job_mount_works(DiskBound bound);

// Gives up every capability the process holds (those of a user namespace
// it created). Throws std::system_error.
void drop_capabilities();

}  // namespace runner_service::confinement
