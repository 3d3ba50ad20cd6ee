// The worker child's one result line: the marker, the record as JSON on one
// line, and how the parent reads it again.
//
//   std::cout << result_line(record);             // "__RESULT__{...}\n"
//   read_result_channel(result_text)              // the one record, or why there is none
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

// What a result channel held.
struct ChannelReading {
  enum class Kind { empty, record, invalid };
  Kind kind = Kind::empty;
  nlohmann::ordered_json record{};  // for Kind::record: the object
  std::string fault{};              // for Kind::invalid: what is wrong
};

// The channel's whole text must be exactly one result line: the marker, one
// JSON object, one line end ("\n" or "\r\n"), nothing before or after. A
// second line, text around the object or a value that is no object makes it
// invalid; only a channel nobody wrote on is empty. A U+2028 inside a JSON
// string is no line end.
ChannelReading read_result_channel(std::string_view text);

// The JSON object of a result line (white space around it allowed, NaN and
// the infinities read as null); nullopt for invalid JSON or a non-object.
std::optional<nlohmann::ordered_json> decode_result_record(std::string_view text);

// `text` with the bare tokens NaN, Infinity and -Infinity outside strings
// replaced by null.
std::string replace_non_finite_tokens(std::string_view text);

}  // namespace runner_service::worker
