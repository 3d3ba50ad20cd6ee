/*
 * Writes a file by filling a temporary one and renaming it over the target. The order is fixed:
 * write, fsync, close, rename. A failure in any of these steps removes the temporary file before
 * the error reaches the caller, and errors carry the target's path, not the temporary name.
 */
#include "scripts/tool_support/output_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace scripts::tool_support {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// The process id separates processes and the counter separates calls within one, as in
// "x.jsonl.tmp-812-0". Staying in the target's folder lets rename work without crossing file
// systems.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return fs::path(path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked, so the rest goes round again.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_beside(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, path);
  try {
    write_all(fd, bytes, path);
    // The contents are flushed before the rename makes them visible under the target's name.
    if (::fsync(fd) != 0) fail(errno, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, path);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, path);
  }
}

}  // namespace scripts::tool_support
