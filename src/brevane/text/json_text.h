// The one JSON text writer for every file and body whose exact text matters.
//
// It writes JSON the way Python's json.dumps does with ensure_ascii=False:
// non-ASCII characters as themselves, floats in their shortest round-trip
// form as Python prints them (12.0, 1e-05, 1e+16), configurable separators
// and indentation. Invalid UTF-8 in strings is written as U+FFFD instead of
// failing, so a log line can always be written.
//
//   dumps(j)                         -> {"a": 1, "b": [1.5, "я"]}
//   dumps(j, JsonStyle::compact())   -> {"a":1,"b":[1.5,"я"]}
//   dumps(j, JsonStyle::indented(2)) -> multi-line, "," and ": " separators
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::text {

struct JsonStyle {
  int indent = -1;                  // < 0: single line
  std::string item_separator = ", ";
  std::string key_separator = ": ";

  static JsonStyle python_default() { return {}; }
  static JsonStyle compact() { return {-1, ",", ":"}; }
  static JsonStyle indented(int width) { return {width, ",", ": "}; }
};

std::string dumps(const nlohmann::json& value, const JsonStyle& style = {});
std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style = {});

// JSON for people and agents to read: dumps indented by two, key order kept.
//
//   pretty({{"a", 1}}) -> "{\n  \"a\": 1\n}"
std::string pretty(const nlohmann::json& value);
std::string pretty(const nlohmann::ordered_json& value);

// Python's repr() of a float: shortest round-trip digits, exponent form
// outside 1e-4 <= |x| < 1e16, "Infinity", "-Infinity" and "NaN" as json.dumps
// writes them.
std::string format_float(double value);

// A JSON string literal with quotes, escaping only what JSON requires;
// append_quoted writes it at the end of `out`.
std::string quote(std::string_view utf8);
void append_quoted(std::string& out, std::string_view utf8);

// The deepest nesting of arrays and objects accepted in any JSON read from
// outside (request bodies, knowledge-base and cache files): far above what a
// real document needs, far below what the recursive walks over a parsed value
// (copying, writing, validating) need to exhaust a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// The byte offset of the first '[' or '{' that opens more than `limit` arrays
// or objects inside one another, or nullopt when there is none. Counts the
// brackets outside strings in one pass, so it needs no valid JSON; every
// parser of outside JSON asks this first.
//
//   first_too_deep_bracket("[[1]]", 1) -> 1
std::optional<std::size_t> first_too_deep_bracket(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// The JSON value of `text`, or nullopt when it is not one JSON document or
// nests deeper than MAX_JSON_DEPTH. Unlike the JSON library's default, a
// leading byte-order mark is not JSON.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

// The longest prefix of `utf8` of at most `max_bytes` bytes that does not cut
// a multi-byte character.
std::string utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// A copy of `value` whose JSON text stays within about `budget` bytes, for
// echoing outside input into answers and log lines: strings are cut to a
// prefix, arrays and objects keep their first members while the budget lasts.
// A value within the budget is copied whole.
//
//   bounded_copy("abcdef", 5) -> "abc"
//   bounded_copy([1, 2, 3, [4]], 4) -> [1, 2]
nlohmann::ordered_json bounded_copy(const nlohmann::ordered_json& value, std::size_t budget);

// Python's truth value of a JSON value: null, false, 0, "", [] and {} are
// false.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace brevane::text
