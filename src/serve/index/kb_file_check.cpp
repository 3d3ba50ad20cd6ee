/*
 * Two separate checks on a knowledge-base file. The first opens the file, rules out anything but a
 * regular one, then reads only as far as needed to tell blank from filled. The second streams the
 * file and lets one reused parser classify the lines, with the caller's rule deciding which count
 * as skipped.
 */
#include "serve/index/kb_file_check.h"

#include "serve/foundation/json_lines.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace serve::kb {
namespace {

std::string unreadable(int error) { return std::string("unreadable: ") + std::strerror(error); }

// Closes the descriptor when the check ends.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_white_space(char byte) { return std::string_view(" \t\r\n\f\v").find(byte) != std::string_view::npos; }

// Whether the rest of the file is only white space; an error reading it
// comes back through `error`.
bool only_white_space(int fd, int& error) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any byte arrives is no failure, so the read is
    // repeated.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = errno;
      return false;
    }
    if (count == 0) return true;
    for (ssize_t at = 0; at < count; ++at) {
      if (!is_white_space(buffer[at])) return false;
    }
  }
}

}  // namespace

std::optional<std::string> kb_file_problem(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the file's place does not wait for a writer.
  OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  // ENOTDIR means that a parent in the path is no folder, so the file cannot exist there either.
  if (file.fd < 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : unreadable(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return unreadable(errno);
  // Opening a folder read-only succeeds, so the type has to be tested before the first read.
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  int error = 0;
  if (only_white_space(file.fd, error)) return "empty";
  // False from only_white_space means either a byte of content or a failed read; only the error
  // number tells them apart.
  if (error != 0) return unreadable(error);
  return std::nullopt;
}

JsonLinesDamage json_lines_damage(const std::filesystem::path& path, const JsonLinesRule& rule) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  JsonLinesDamage damage;
  KbJsonParser parser;
  brevane::text::LineChunks pieces(path, KB_FILE_PIECE_BYTES);
  bool first_piece = true;
  while (auto piece = pieces.next()) {
    // A fresh result is returned, so lines already counted in earlier pieces are dropped and
    // skipped_lines is 0.
    if (rule.needs_utf8 && !brevane::text::is_valid_utf8(*piece)) return {.not_utf8 = true};
    if (first_piece && rule.drops_byte_order_mark && piece->starts_with(BYTE_ORDER_MARK)) {
      piece->remove_prefix(BYTE_ORDER_MARK.size());
    }
    // Cleared after one piece, so the same three bytes further on stay part of their line.
    first_piece = false;
    for_each_line(*piece, [&](std::string_view line, std::size_t) {
      if (is_blank(line)) return;
      const auto shape = parser.shape(line);
      if (shape == KbJsonParser::Shape::not_json || (shape == KbJsonParser::Shape::other && rule.skips_non_objects)) {
        ++damage.skipped_lines;
      }
    });
  }
  return damage;
}

}  // namespace serve::kb
