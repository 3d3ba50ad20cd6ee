// Writing whole files safely: a new file that no other writer can share, and
// an atomic replacement that readers never see half written.
//
//   write_new_file(dir / "report.md", text);          // fails if it exists
//   replace_file_atomically(path, text, 0600);        // temp file + rename
//   create_private_directories(app / ".tmp" / "run");  // new folders 0700
//
// Operating-system failures throw std::system_error naming the path. Safe
// from any thread; concurrent replacements of one path each land whole, the
// last one winning.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace brevane::text {

// Creates `path` exclusively (O_EXCL) with `mode` and writes `content`.
// Returns false, writing nothing, when something already exists there.
bool write_new_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Writes `content` to a temporary file beside `path` (".<name>.<pid>.<n>.tmp",
// mode 0600 until it is whole), flushes it, gives it `mode` and renames it
// over `path`. The temporary file is removed when anything fails; the
// temporaries of `path` that writers which died before their rename left
// behind are removed after a replacement.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Creates `dir` and its missing parents as std::filesystem::create_directories
// does, giving each folder it creates mode 0700 exactly, whatever the umask;
// folders that already exist keep their mode.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace brevane::text

namespace brevane::text {

// An exclusive flock on `lock_path` (created when missing), held for the
// object's lifetime. flock locks belong to the open file description, so
// threads of one process exclude each other as well as other processes.
//
//   ExclusiveFileLock lock(dir / "credentials.json.lock");
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& lock_path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brevane::text
