// Reading knowledge-base files: whole-file reads that report operating-system
// errors, JSON Lines iteration, one JSON parser for knowledge-base text, and
// the plain text form of a JSON value.
//
//   auto text = read_text_file(path);              // throws std::system_error
//   for_each_line(text, [](std::string_view line) { ... });
//   if (auto row = parse_json_text(line)) ...      // nullopt: not JSON
//
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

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

// Whether `path` names an existing file system entry; errors count as absent.
bool path_exists(const fs::path& path);

// The bytes of the file at `path`. Any failure to open or read it (missing,
// a folder, no permission) throws std::system_error naming the path.
std::string read_text_file(const fs::path& path);

// Whether `line` is empty or only white space (Unicode white space, as
// Python's str.strip removes it).
bool is_blank(std::string_view line);

// Calls `visit(line, line_number)` for every line of `text` (1-based numbers),
// split at "\n" with a trailing "\r" removed, so LF and CR LF files read alike.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line, ++number);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The JSON value of `text`, or nullopt when it is not one JSON document.
// Unlike the JSON library's default, a leading byte-order mark is not JSON.
std::optional<Json> parse_json_text(std::string_view text);

// The text Python's str() gives for the value: texts as themselves, null as
// "None", booleans as "True"/"False", numbers in decimal (floats as repr);
// arrays and objects in their JSON form.
std::string plain_text(const Json& value);

// The text at `value[key]` when it is a string, else empty text.
std::string text_field(const Json& value, std::string_view key);

// `value[key]` when present, else null; a non-object value has no fields.
const Json& field(const Json& value, std::string_view key);

}  // namespace serve::kb
