#include "serve/index/kb_file.h"

#include "brevane/text/json_text.h"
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

const Json& null_json() {
  static const Json null;
  return null;
}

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

std::string plain_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return brevane::text::format_float(value.get<double>());
    default: return brevane::text::dumps(value);
  }
}

const Json& field(const Json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

std::string text_field(const Json& value, std::string_view key) {
  const Json& item = field(value, key);
  return item.is_string() ? item.get<std::string>() : std::string();
}

}  // namespace serve::kb
