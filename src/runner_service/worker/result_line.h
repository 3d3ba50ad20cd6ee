// The worker child's one result line: the marker, the record as JSON on one
// line, and how the parent finds and reads it again.
//
//   std::cout << result_line(record);             // "__RESULT__{...}\n"
//   find_result_line(stdout_text)                 // the JSON text after the first marker line
//   decode_result_record(text)                    // the object, or nullopt
//
// Non-finite floats never leave this module as JSON: the writer refuses to
// see them (values are checked before they get here) and the reader turns
// bare NaN / Infinity / -Infinity tokens into null, so every answer built
// from a record is valid JSON. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace runner_service::worker {

inline constexpr std::string_view RESULT_MARKER = "__RESULT__";

// The marker, the record written with ", " and ": " and non-ASCII kept, "\n".
std::string result_line(const nlohmann::ordered_json& record);

// The text after the marker of the first line that begins with it; lines
// break at "\n", "\r\n" and "\r" only, so a U+2028 inside a JSON string does
// not split the record.
std::optional<std::string_view> find_result_line(std::string_view stdout_text);

// The JSON object of a result line (white space around it allowed, NaN and
// the infinities read as null); nullopt for invalid JSON or a non-object.
std::optional<nlohmann::ordered_json> decode_result_record(std::string_view text);

// `text` with the bare tokens NaN, Infinity and -Infinity outside strings
// replaced by null.
std::string replace_non_finite_tokens(std::string_view text);

}  // namespace runner_service::worker
