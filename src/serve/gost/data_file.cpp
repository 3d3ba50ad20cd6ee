#include "serve/gost/data_file.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/json_lines.h"

#include <iostream>
#include <mutex>
#include <set>

namespace serve::gost_kb {
namespace {

// Warns once per file and process: the report is read again for each request.
void warn_once(const std::filesystem::path& path, std::size_t dropped) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> warned;
  std::lock_guard lock(mutex);
  if (!warned.insert(path).second) return;
  std::cerr << "GOST data: skipped " << dropped << " line(s) that are not valid UTF-8 in " << path.string()
            << std::endl;
}

// `text` without the lines (each with its line end) that are not valid
// UTF-8, and how many were left out.
std::pair<std::string, std::size_t> drop_invalid_lines(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t dropped = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (brevane::text::is_valid_utf8(line)) {
      kept.append(line);
    } else {
      ++dropped;
    }
  }
  return {std::move(kept), dropped};
}

}  // namespace

std::optional<std::string> read_optional_text(const std::filesystem::path& path) {
  auto text = serve::kb::read_text_file_if_readable(path);
  if (!text || brevane::text::is_valid_utf8(*text)) return text;
  auto [kept, dropped] = drop_invalid_lines(*text);
  warn_once(path, dropped);
  return std::move(kept);
}

}  // namespace serve::gost_kb
