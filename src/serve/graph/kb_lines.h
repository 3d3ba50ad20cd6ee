// Reading the graph search's JSON Lines side files: the whole text of a file
// that may be missing, and the cache fill rule for what is read from it. The
// rows themselves come from kb::for_each_json_line.
//
//   auto text = read_optional_text(path);        // nullopt: no such file
//   if (text) kb::for_each_json_line(*text, path, {}, [](kb::Json&& row, std::size_t) { ... });
//
// Stateless; safe from any thread.
#pragma once

#include "serve/graph/single_entry_cache.h"
#include "serve/index/kb_file.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace serve::graph_search {

namespace fs = std::filesystem;

// The file's text, or nullopt when nothing exists at `path`. An operating-
// system error while opening or reading throws std::system_error; bytes that
// are not UTF-8 throw kb::KnowledgeBaseFormatError.
std::optional<std::string> read_optional_text(const fs::path& path);

// The fill of a process-wide cache from `read(path)`: its result, kept; or,
// after an operating-system error, an empty T served for this call only, so
// the next call reads again. A file whose bytes are not UTF-8 gives nothing,
// kept, as a missing one does: start-up lists it among the damaged files.
// Other errors propagate and nothing is kept.
template <class T, class Read>
Fill<T> read_for_cache(Read&& read, const fs::path& path) {
  try {
    return {std::make_shared<const T>(read(path)), true};
  } catch (const std::system_error&) {
    return {std::make_shared<const T>(), false};
  } catch (const kb::NotUtf8Error&) {
    return {std::make_shared<const T>(), true};
  }
}

// Python truthiness of a stored value.
using kb::truthy;

}  // namespace serve::graph_search
