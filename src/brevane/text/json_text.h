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

// Python's repr() of a float: shortest round-trip digits, exponent form
// outside 1e-4 <= |x| < 1e16, "Infinity", "-Infinity" and "NaN" as json.dumps
// writes them.
std::string format_float(double value);

// A JSON string literal with quotes, escaping only what JSON requires.
std::string quote(std::string_view utf8);

// The JSON value of `text`, or nullopt when it is not one JSON document.
// Unlike the JSON library's default, a leading byte-order mark is not JSON.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

// Python's truth value of a JSON value: null, false, 0, "", [] and {} are
// false.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace brevane::text
