/*
 * Checks for existence first, so a missing file gives nullopt while read errors still throw.
 */
#include "serve/graph/kb_lines.h"

namespace serve::graph_search {

std::optional<std::string> read_optional_text(const fs::path& path) {
  if (!kb::path_exists(path)) return std::nullopt;
  return kb::read_utf8_file(path);
}

}  // namespace serve::graph_search
