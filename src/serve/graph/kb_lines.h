// Reading the graph search's JSON Lines side files: the whole text of a file
// that may be missing, and the JSON rows of its lines.
//
//   auto text = read_optional_text(path);        // nullopt: no such file
//   if (text) for_each_json_row(*text, [](kb::Json&& row) { ... });
//
// Stateless; safe from any thread.
#pragma once

#include "serve/graph/single_entry_cache.h"
#include "serve/index/kb_file.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace serve::graph_search {

namespace fs = std::filesystem;

// The file's text, or nullopt when nothing exists at `path`. An operating-
// system error while opening or reading throws std::system_error; bytes that
// are not UTF-8 throw kb::KnowledgeBaseFormatError.
std::optional<std::string> read_optional_text(const fs::path& path);

// Calls `visit(row)` with the decoded JSON of every line of `text` that is
// neither blank nor undecodable (those are skipped one by one).
template <class Visit>
void for_each_json_row(std::string_view text, Visit&& visit) {
  kb::for_each_line(text, [&](std::string_view line, std::size_t) {
    if (kb::is_blank(line)) return;
    if (auto row = kb::parse_json_text(line)) visit(std::move(*row));
  });
}

// The fill of a process-wide cache from `read(path)`: its result, kept; or,
// after an operating-system error, an empty T served for this call only, so
// the next call reads again. Other errors propagate and nothing is kept.
template <class T, class Read>
Fill<T> read_for_cache(Read&& read, const fs::path& path) {
  try {
    return {std::make_shared<const T>(read(path)), true};
  } catch (const std::system_error&) {
    return {std::make_shared<const T>(), false};
  }
}

// Python truthiness of a stored value: null, false, 0, "", [] and {} are
// false.
bool truthy(const kb::Json& value);

}  // namespace serve::graph_search
