// Whether what a path names may have changed since the watch was last armed,
// at the cost of one poll() instead of a path lookup. The watch follows
// every folder on the way to the path (inotify) for the entry the path goes
// through, and the process's mount table.
//
//   PathWatch watch(path);
//   if (watch.may_have_changed()) {
//     watch.arm();
//     ... stat the path ...
//   }
//
// A change made before may_have_changed() is called is always reported; a
// report can be spurious. When the path cannot be watched (relative, with
// "." or "..", a symbolic link on the way, no inotify or mount table) every
// look reports a change. Arm before looking at the path, so that a change
// made while looking is reported next time. One owner; not safe from several
// threads.
#pragma once

#include "brevane/process/unique_fd.h"

#include <filesystem>
#include <string>
#include <unordered_map>

namespace serve::events {

class PathWatch {
 public:
  explicit PathWatch(std::filesystem::path path);

  // True after a change on the way to the path since arm(), and before the
  // first arm().
  bool may_have_changed();

  // Watches the path as it is now; what was noticed before is forgotten.
  void arm();

 private:
  bool read_changes();

  std::filesystem::path path_;
  bool watchable_;
  bool armed_ = false;
  brevane::process_manager::UniqueFd mounts_;
  brevane::process_manager::UniqueFd changes_;
  std::unordered_map<int, std::string> next_name_;  // watch -> the entry of its folder on the way
};

}  // namespace serve::events
