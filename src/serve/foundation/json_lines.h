// Reading knowledge-base files: whole-file and piecewise reads that report operating-system
// errors, the JSON rows of a JSON Lines text under the few policies the
// readers need, one JSON parser for knowledge-base text, and the Python truth
// value of a stored value.
//
//   const std::string text = read_utf8_file(path);  // std::system_error, KnowledgeBaseFormatError
//   for_each_json_line(text, path, {.not_object = NonObjectRow::reject},
//                      [&](Json&& row, std::size_t line_number) { ... });
//   for_each_json_line_in_file(path, {}, visit);    // the same, a piece of the file at a time
//
// Stateless; safe from any thread.
#pragma once

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "serve/foundation/kb_json.h"

#include "brevane/text/unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace serve::kb {

namespace fs = std::filesystem;

// Knowledge-base records keep the key order of their file.
using Json = nlohmann::ordered_json;

// A knowledge-base file whose content breaks its format where the reader may
// not skip (a nodes line that is not a JSON object, bytes that are not UTF-8).
class KnowledgeBaseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<path>: not valid UTF-8": the file's bytes are not UTF-8.
class NotUtf8Error : public KnowledgeBaseFormatError {
 public:
  explicit NotUtf8Error(const fs::path& path) : KnowledgeBaseFormatError(path.string() + ": not valid UTF-8") {}
};

using brevane::text::path_exists;
using brevane::text::read_text_file;
using brevane::text::read_text_file_if_readable;

// read_text_file, and NotUtf8Error when the bytes are not UTF-8.
std::string read_utf8_file(const fs::path& path);

// Whether `line` is empty or only white space (Unicode white space, as
// Python's str.strip removes it).
bool is_blank(std::string_view line);

// Calls `visit(line, line_number)` for every line of `text` (numbered from
// lines_before + 1), split at "\n" only (never at "\r" alone or U+2028) with
// a trailing "\r" removed, so LF and CR LF files read alike.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit, std::size_t lines_before = 0) {
  std::size_t number = lines_before;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line, ++number);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

using brevane::text::parse_json_text;
using brevane::text::truthy;

// What a JSON Lines reader does with a line that is not one JSON document.
enum class BadLine { skip, reject };
// What it does with a row whose value is not a JSON object.
enum class NonObjectRow { keep, skip, reject };

struct JsonLinesOptions {
  BadLine not_json = BadLine::skip;
  NonObjectRow not_object = NonObjectRow::keep;
  // Lines for which this answers true are passed over unparsed (a fast path
  // for readers that can tell from the text that a row is of no use).
  bool (*pass_over)(std::string_view line) = nullptr;
};

// Calls `visit(row, line_number)` with the JSON value of every line of `text`
// (split as for_each_line) that is not blank, in file order; a line that
// starts with a byte-order mark or nests deeper than KB_MAX_JSON_DEPTH is
// not JSON. A rejected line
// throws KnowledgeBaseFormatError "<source>:<line>: not valid JSON" or
// "...: not a JSON object"; `source` only names the file in that message.
// Lines are numbered from lines_before + 1 (a later piece of a file).
template <class Visit>
void for_each_json_line(std::string_view text, const fs::path& source, const JsonLinesOptions& options,
                        Visit&& visit, std::size_t lines_before = 0) {
  KbJsonParser parser;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    if (is_blank(line) || (options.pass_over && options.pass_over(line))) return;
    auto row = parser.parse(line);
    const bool rejected = row ? !row->is_object() && options.not_object == NonObjectRow::reject
                              : options.not_json == BadLine::reject;
    if (rejected) {
      throw KnowledgeBaseFormatError(source.string() + ":" + std::to_string(number) + ": " +
                                     (row ? "not a JSON object" : "not valid JSON"));
    }
    if (!row || (!row->is_object() && options.not_object == NonObjectRow::skip)) return;
    visit(std::move(*row), number);
  }, lines_before);
}

// The size of the pieces in which the *_in_file readers read a file.
inline constexpr std::size_t KB_FILE_PIECE_BYTES = 4 << 20;

// Calls `visit(piece, lines_before)` for the pieces of whole lines of the
// file at `path` (brevane::text::LineChunks), each checked to be UTF-8
// first. The outcome is that of read_utf8_file then one pass over its text:
// bytes that are not UTF-8 anywhere in the file throw NotUtf8Error even when `visit` threw for an earlier piece;
// otherwise what `visit` throws propagates. Operating-system errors throw
// std::system_error naming the path.
template <class Visit>
void for_each_utf8_piece(const fs::path& path, Visit&& visit) {
  brevane::text::LineChunks pieces(path, KB_FILE_PIECE_BYTES);
  std::exception_ptr failure;
  std::size_t lines_before = 0;
  while (const auto piece = pieces.next()) {
    if (!brevane::text::is_valid_utf8(*piece)) throw NotUtf8Error(path);
    if (failure) continue;
    try {
      visit(*piece, lines_before);
    } catch (...) {
      failure = std::current_exception();
    }
    lines_before += static_cast<std::size_t>(std::count(piece->begin(), piece->end(), '\n'));
  }
  if (failure) std::rethrow_exception(failure);
}

// for_each_json_line over the file at `path`, read a piece at a time with the
// errors of for_each_utf8_piece.
template <class Visit>
void for_each_json_line_in_file(const fs::path& path, const JsonLinesOptions& options, Visit&& visit) {
  for_each_utf8_piece(path, [&](std::string_view piece, std::size_t lines_before) {
    for_each_json_line(piece, path, options, visit, lines_before);
  });
}

}  // namespace serve::kb
