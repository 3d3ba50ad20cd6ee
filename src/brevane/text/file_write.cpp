#include "brevane/text/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brevane::text {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { if (fd_ >= 0) ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports a failed close (a late write error).
  int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write", path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A name no other writer picks: pid, a per-process counter and the target.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp");
}

// The pid in the name of a temporary that temporary_beside made for `path`.
std::optional<pid_t> temporary_owner(const std::string& name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const auto dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos) return std::nullopt;
  const std::string pid = middle.substr(0, dot);
  const std::string count = middle.substr(dot + 1);
  auto digits = [](const std::string& text) {
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(pid) || !digits(count)) return std::nullopt;
  return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporaries of `path` left by writers that died before their
// rename (an interrupted save); those of live processes are still being written.
void remove_orphaned_temporaries(const fs::path& path) {
  std::error_code error;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto owner = temporary_owner(entry.path().filename().string(), path.filename().string());
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno == EPERM) continue;
    fs::remove(entry.path(), error);
  }
}

}  // namespace

bool write_new_file(const fs::path& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail(errno, "create", path);
  }
  FdCloser closer(fd);
  try {
    write_all(fd, content, path);
    if (closer.close_now() != 0) fail(errno, "close", path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

void replace_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path temporary = temporary_beside(path);
  // Private while it is written: a writer killed halfway leaves nothing
  // readable by others behind.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, "create", temporary);
  FdCloser closer(fd);
  try {
    write_all(fd, content, temporary);
    if (::fsync(fd) != 0) fail(errno, "fsync", temporary);
    // The mode given to open is narrowed by the umask; set it exactly.
    if (::fchmod(fd, mode) != 0) fail(errno, "chmod", temporary);
    if (closer.close_now() != 0) fail(errno, "close", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "rename", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  remove_orphaned_temporaries(path);
}

void create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST && fs::is_directory(*it)) continue;  // made by another writer meanwhile
      fail(errno, "mkdir", *it);
    }
    // The mode given to mkdir is narrowed by the umask; set it exactly.
    if (::chmod(it->c_str(), 0700) != 0) fail(errno, "chmod", *it);
  }
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) fail(errno, "open", lock_path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fail(error, "flock", lock_path);
  }
}

ExclusiveFileLock::~ExclusiveFileLock() { ::close(fd_); }

}  // namespace brevane::text
