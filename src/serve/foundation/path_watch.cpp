#include "serve/foundation/path_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace serve::events {

namespace fs = std::filesystem;

namespace {

// What changes the entry a folder holds under a name, or the folder itself.
constexpr std::uint32_t FOLDER_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Kernel resolution of "." and ".." past a symbolic link differs from the
// lexical one, so such paths are not watched.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// A symbolic link at the end of the path leads to a folder not watched.
bool names_link(const fs::path& path) {
  struct statx info {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) == 0 && S_ISLNK(info.stx_mode);
}

}  // namespace

PathWatch::PathWatch(fs::path path) : path_(std::move(path)), watchable_(plain_absolute(path_)) {
  // The mount table reports POLLPRI once after each change to it.
  if (watchable_) mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  watchable_ = watchable_ && mounts_;
}

bool PathWatch::may_have_changed() {
  if (!armed_) return true;
  pollfd looks[2] = {{changes_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  int ready;
  do {
    ready = ::poll(looks, 2, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return false;
  if (ready < 0 || looks[1].revents != 0 || (looks[0].revents & ~POLLIN) != 0) return true;
  return read_changes();
}

// Reads every queued event; true when one touches the way to the path.
bool PathWatch::read_changes() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(changes_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return changed || errno != EAGAIN;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto watched = next_name_.find(event->wd);
      // Events on the folder itself (moved, deleted, unmounted, dropped
      // watch, overflow) carry no name.
      changed = changed || watched == next_name_.end() || event->len == 0 || watched->second == event->name;
    }
    // Short of a full buffer, everything queued before the read was read.
    if (static_cast<std::size_t>(n) <= sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1)) return changed;
  }
}

void PathWatch::arm() {
  armed_ = false;
  next_name_.clear();
  // A fresh instance: removing the old watches would queue events of its own.
  changes_.reset(watchable_ ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1);
  if (!changes_) return;
  fs::path folder = path_.root_path();
  for (const auto& part : path_.relative_path()) {
    const int watch = ::inotify_add_watch(changes_.get(), folder.c_str(), FOLDER_CHANGES);
    // A missing folder is watched for from its parent; anything else (a
    // symbolic link, no permission, no watches left) leaves the path unwatched.
    if (watch < 0) {
      if (errno == ENOENT && !next_name_.empty()) break;
      changes_.reset();
      return;
    }
    // The same folder twice on the way (a bind mount of an ancestor) would
    // need two names for one watch.
    if (!next_name_.emplace(watch, part.string()).second) {
      changes_.reset();
      return;
    }
    folder /= part;
  }
  armed_ = !names_link(path_);
}

}  // namespace serve::events
