/*
 * Reads files through POSIX descriptors, whole or in pieces of whole lines. The whole-file readers
 * share read_into as their loop and differ in what they refuse and in whether a failure throws.
 * LineChunks keeps its own descriptor and buffer: next() drops the piece it handed out before,
 * then calls fill() until the buffer can yield another piece or the file ends.
 */
#include "brevane/text/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <system_error>
#include <unistd.h>

namespace brevane::text {
namespace {

namespace fs = std::filesystem;

// Closes a POSIX descriptor when the scope ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_os_error(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

}  // namespace

bool path_exists(const fs::path& path) {
  // Passing an error code keeps exists from throwing, for example when a parent folder cannot be
  // searched.
  std::error_code ec;
  return fs::exists(path, ec);
}

namespace {

// Appends what `fd` holds, up to `max_bytes` in all; false when it holds more.
bool read_into(int fd, const fs::path& path, std::string& text, std::size_t max_bytes) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    // Checked before appending, so text never exceeds the limit: with a limit of 10 and 8 bytes
    // held, a read of 3 returns false, while a read of 2 still fits.
    if (text.size() + static_cast<std::size_t>(count) > max_bytes) return false;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string over_limit(const fs::path& path, std::size_t max_bytes) {
  return path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
}

// The whole of an open file.
std::string read_open_file(const FileDescriptor& fd, const fs::path& path) {
  std::string text;
  struct stat info {};
  // The size only saves reallocations; a file that reports 0, as many under /proc do, is still
  // read to its end.
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  read_into(fd.get(), path, text, std::string().max_size());
  return text;
}

}  // namespace

std::string read_text_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, path);
  return read_open_file(fd, path);
}

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_os_error(errno, path);
  struct stat info {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) throw_os_error(errno, path);
  if (!S_ISREG(info.st_mode)) throw FileRefused(path.string() + " is not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw FileRefused(over_limit(path, max_bytes));
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  // The file can grow after fstat, so the limit is enforced again while reading.
  if (!read_into(fd.get(), path, text, max_bytes)) throw FileRefused(over_limit(path, max_bytes));
  return text;
}

std::optional<std::string> read_text_file_if_readable(const fs::path& path) {
  // A file that is not there (the common case of a probe) costs no exception.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  try {
    return read_open_file(fd, path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

LineChunks::LineChunks(const fs::path& path, std::size_t piece_bytes)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), piece_bytes_(std::max<std::size_t>(piece_bytes, 1)) {
  // The destructor does not run when a constructor throws, so it never sees a negative descriptor.
  if (fd_ < 0) throw_os_error(errno, path);
  buffer_.reserve(piece_bytes_);
}

LineChunks::~LineChunks() { ::close(fd_); }

bool LineChunks::fill() {
  const std::size_t held = buffer_.size();
  // Up to a whole piece held; beyond that (a long line) a piece more.
  const std::size_t wanted = held < piece_bytes_ ? piece_bytes_ - held : piece_bytes_;
  // With pieces of 8 bytes, 3 held bytes ask for 5 more, and 8 held bytes without a line end ask
  // for another 8.
  buffer_.resize(held + wanted);
  for (;;) {
    const ssize_t count = ::read(fd_, buffer_.data() + held, wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw_os_error(errno, path_);
    // Cuts off the part of the enlarged buffer that a short read left unfilled.
    buffer_.resize(held + static_cast<std::size_t>(count));
    return count > 0;
  }
}

std::optional<std::string_view> LineChunks::next() {
  // Erasing here, not when the piece is returned, is what keeps the caller's view valid between
  // calls.
  buffer_.erase(0, handed_);
  handed_ = 0;
  while (!at_end_) {
    // Below a full piece the search is skipped and more is read. With pieces of 4, "ab\nc" hands
    // out "ab\n" and keeps "c" for the next call.
    const std::size_t line_end = buffer_.size() >= piece_bytes_ ? buffer_.rfind('\n') : std::string::npos;
    if (line_end != std::string::npos) {
      handed_ = line_end + 1;
      return std::string_view(buffer_).substr(0, handed_);
    }
    at_end_ = !fill();
  }
  if (buffer_.empty()) return std::nullopt;
  // Marks the unterminated or short rest as handed out, so the next call empties the buffer and
  // returns nullopt.
  handed_ = buffer_.size();
  return std::string_view(buffer_);
}

}  // namespace brevane::text
