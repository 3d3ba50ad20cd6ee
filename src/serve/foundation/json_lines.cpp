#include "serve/foundation/json_lines.h"

#include "brevane/text/unicode.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace serve::kb {
namespace {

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

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string read_text_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, path);
  std::string text;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<std::string> read_text_file_if_readable(const fs::path& path) {
  try {
    return read_text_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string read_utf8_file(const fs::path& path) {
  std::string text = read_text_file(path);
  if (!brevane::text::is_valid_utf8(text)) throw KnowledgeBaseFormatError(path.string() + ": not valid UTF-8");
  return text;
}

bool is_blank(std::string_view line) {
  for (unsigned char c : line) {
    if (c >= 0x80) return brevane::text::strip(line).empty();
    if (!is_ascii_space(c)) return false;
  }
  return true;
}

std::optional<Json> parse_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

}  // namespace serve::kb
