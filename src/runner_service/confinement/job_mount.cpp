/*
 * Covers a folder with a tmpfs of limited size in a private mount namespace, and tries out
 * beforehand whether that works. The real mount and the trial share the same steps: id maps,
 * namespaces, mount. The trial runs them in a forked child, so the calling process keeps its own
 * view of the file system. The maps are made first, because a new user namespace shows the
 * overflow id until its map is written.
 */
#include "runner_service/confinement/job_mount.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace runner_service::confinement {
namespace {

// Error numbers instead of exceptions: the probe runs these in a forked
// child of a threaded process.
int write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  // The whole map goes out in one write, since the kernel accepts a map only once. The error is
  // taken before close can overwrite errno.
  const int error = ::write(fd, text, static_cast<std::size_t>(length)) == length ? 0 : errno;
  ::close(fd);
  return error;
}

// The text of a one-line id map: this id as itself.
struct IdMaps {
  char uid[64];
  char gid[64];
};

// For uid 1000 the line is "1000 1000 1": the id inside, the id outside, and a count of one.
IdMaps own_id_maps() {
  IdMaps maps{};
  std::snprintf(maps.uid, sizeof maps.uid, "%u %u 1\n", ::getuid(), ::getuid());
  std::snprintf(maps.gid, sizeof maps.gid, "%u %u 1\n", ::getgid(), ::getgid());
  return maps;
}

int enter_namespaces(DiskBound bound, const IdMaps& maps) {
  if (bound == DiskBound::user_namespace) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    // Without privilege in the parent namespace the kernel refuses gid_map until setgroups is
    // denied, so this write must precede it.
    if (int error = write_file("/proc/self/setgroups", "deny")) return error;
    if (int error = write_file("/proc/self/uid_map", maps.uid)) return error;
    if (int error = write_file("/proc/self/gid_map", maps.gid)) return error;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return errno;
  }
  // Nothing mounted here may propagate to the service's mounts.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
}

int mount_tmpfs(const char* folder, const char* options) {
  return ::mount("brevane-job", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) == 0 ? 0 : errno;
}

struct MountOptions {
  // The widest numbers make fewer than 100 characters, so snprintf does not cut the text.
  char text[160];
};

// A 64 MiB folder for uid and gid 1000 gives
// "size=64m,nr_inodes=16384,mode=0700,uid=1000,gid=1000".
MountOptions mount_options(std::int64_t size_mb, uid_t uid, gid_t gid) {
  MountOptions options{};
  std::snprintf(options.text, sizeof options.text, "size=%lldm,nr_inodes=%lld,mode=0700,uid=%u,gid=%u",
                static_cast<long long>(size_mb), static_cast<long long>(MAX_JOB_ENTRIES), uid, gid);
  return options;
}

}  // namespace

// Callers must rule out DiskBound::watch first, as confine does: here it would be mounted like
// tmpfs. After a throw the process may already be in the new namespaces.
void mount_job_folder(DiskBound bound, const std::string& folder, std::int64_t size_mb, uid_t uid, gid_t gid) {
  const IdMaps maps = own_id_maps();
  if (int error = enter_namespaces(bound, maps)) {
    throw std::system_error(error, std::generic_category(), "private mount namespace");
  }
  if (int error = mount_tmpfs(folder.c_str(), mount_options(size_mb, uid, gid).text)) {
    throw std::system_error(error, std::generic_category(), "tmpfs on the job folder");
  }
}

bool job_mount_works(DiskBound bound) {
  if (bound == DiskBound::watch) return true;
  const IdMaps maps = own_id_maps();
  const MountOptions options = mount_options(1, ::getuid(), ::getgid());
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child works on text prepared before the fork: another thread may have held the allocator's
  // lock, and nobody would release it here.
  if (child == 0) {
    // A service that made itself not dumpable cannot write its own id maps;
    // its worker children (started anew) are dumpable.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    ::_exit(enter_namespaces(bound, maps) == 0 && mount_tmpfs("/", options.text) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failed trial.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the 64 capability bits over two elements; zeros clear the effective,
  // permitted and inheritable sets.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) throw std::system_error(errno, std::generic_category(), "capset");
}

}  // namespace runner_service::confinement
