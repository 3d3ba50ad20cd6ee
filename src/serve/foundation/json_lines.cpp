/*
 * Loads whole files as checked UTF-8 text and tells blank lines from ones with content.
 */
#include "serve/foundation/json_lines.h"

#include "brevane/text/unicode.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace serve::kb {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::string read_utf8_file(const fs::path& path) {
  std::string text = read_text_file(path);
  if (!brevane::text::is_valid_utf8(text)) throw NotUtf8Error(path);
  return text;
}

bool is_blank(std::string_view line) {
  for (unsigned char c : line) {
    // Only a line that reaches a non-ASCII byte pays for the Unicode strip; the first visible
    // ASCII character settles the others.
    if (c >= 0x80) return brevane::text::strip(line).empty();
    if (!is_ascii_space(c)) return false;
  }
  return true;
}


}  // namespace serve::kb
