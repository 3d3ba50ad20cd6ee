/*
 * Cuts a text into whole-line views for parallel reading; they point into the caller's text, which
 * must outlive them.
 */
#include "serve/foundation/json_lines_parallel.h"

#include <thread>

namespace serve::kb {

namespace {

// Beyond this many threads the shared allocator, not the parsing, sets the pace.
constexpr unsigned MAX_PARTS = 8;

}  // namespace

std::vector<std::string_view> json_line_parts(std::string_view text) {
  // hardware_concurrency may return 0 when unknown; that becomes 1, so the text stays whole.
  const unsigned count = std::min(MAX_PARTS, std::max(1u, std::thread::hardware_concurrency()));
  if (text.size() < PARALLEL_JSON_LINES_BYTES || count < 2) return {text};
  std::vector<std::string_view> parts;
  // Every part but the last exceeds step bytes, so there are never more than count.
  const std::size_t step = text.size() / count + 1;
  while (!text.empty()) {
    const std::size_t line_end = text.size() <= step ? std::string_view::npos : text.find('\n', step);
    const std::size_t end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return parts;
}

}  // namespace serve::kb
