// The JSON rows of a large JSON Lines text mapped on several threads: the
// text is cut at line ends into parts, each part read as for_each_json_line
// reads it, the results put together in file order.
//
//   std::vector<Doc> docs = map_json_lines<Doc>(text, path, {.not_object = NonObjectRow::reject},
//       [](Json&& row, std::size_t line) -> std::optional<Doc> { ... });
//   auto docs = map_json_lines_in_file<Doc>(path, options, map);   // a piece of the file at a time
//
// The outcome is that of one pass over the whole text: when any part fails
// (a rejected line, or `map` throws), the text is read again in one pass,
// which throws what the first failing line throws. `map` is called from
// several threads at once and must not share unlocked state.
#pragma once

#include "serve/foundation/json_lines.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace serve::kb {

// A text shorter than this is read in one pass: threads would cost more than they save.
inline constexpr std::size_t PARALLEL_JSON_LINES_BYTES = 1 << 20;

// `text` cut at line ends into the parts a parallel read uses (one part for
// a short text); the parts joined are `text`.
std::vector<std::string_view> json_line_parts(std::string_view text);

// `read(part, lines_before)` of each part of `text` (json_line_parts), with
// the lines before that part counted from `lines_before`; on several threads
// when there are several parts. The futures come in part order.
template <class Read>
auto read_line_parts(std::string_view text, std::size_t lines_before, const Read& read) {
  using Result = std::invoke_result_t<const Read&, std::string_view, std::size_t>;
  const std::vector<std::string_view> parts = json_line_parts(text);
  const auto launch = parts.size() == 1 ? std::launch::deferred : std::launch::async;
  std::vector<std::future<Result>> reading;
  for (const std::string_view part : parts) {
    reading.push_back(std::async(launch, std::cref(read), part, lines_before));
    lines_before += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
  }
  return reading;
}

// The rows of `text` mapped as described above; lines are numbered from
// lines_before + 1 (a later piece of a file).
template <class T, class Map>
std::vector<T> map_json_lines(std::string_view text, const fs::path& source, const JsonLinesOptions& options,
                              Map&& map, std::size_t lines_before = 0) {
  const auto read_part = [&](std::string_view part, std::size_t first_line) {
    std::vector<T> out;
    for_each_json_line(part, source, options, [&](Json&& row, std::size_t number) {
      if (std::optional<T> item = map(std::move(row), number)) out.push_back(std::move(*item));
    }, first_line);
    return out;
  };
  std::vector<std::vector<T>> results;
  bool failed = false;
  for (auto& part : read_line_parts(text, lines_before, read_part)) {
    try {
      results.push_back(part.get());
    } catch (...) {
      failed = true;
    }
  }
  if (failed) return read_part(text, lines_before);  // throws as one pass would
  std::size_t count = 0;
  for (const auto& part : results) count += part.size();
  std::vector<T> items;
  items.reserve(count);
  for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(items));
  return items;
}

// map_json_lines over the file at `path`, read a piece at a time (so the
// whole text is never held) with the errors of for_each_utf8_piece; each
// piece's items are handed to `take(T&&)` in file order before the next
// piece is read, so only one piece's items are held at once.
template <class T, class Map, class Take>
void map_json_lines_in_file(const fs::path& path, const JsonLinesOptions& options, Map&& map, Take&& take) {
  for_each_utf8_piece(path, [&](std::string_view piece, std::size_t lines_before) {
    for (T& item : map_json_lines<T>(piece, path, options, map, lines_before)) take(std::move(item));
  });
}

// The same, every item kept in one vector.
template <class T, class Map>
std::vector<T> map_json_lines_in_file(const fs::path& path, const JsonLinesOptions& options, Map&& map) {
  std::vector<T> items;
  map_json_lines_in_file<T>(path, options, map, [&](T&& item) { items.push_back(std::move(item)); });
  items.shrink_to_fit();
  return items;
}

}  // namespace serve::kb
