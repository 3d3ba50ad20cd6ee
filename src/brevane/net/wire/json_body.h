// Parsing of JSON request bodies with a failure that says why and where, for
// the handlers and routes that must report "invalid JSON body: <reason>".
//
//   try { auto v = parse_json_text(req.body()); }
//   catch (const JsonTextError& e) { e.reason(); e.position(); }
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brevane::net {

using ordered_json = nlohmann::ordered_json;

class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(std::string reason, std::size_t position);
  // The parser's description, e.g. "syntax error while parsing value -
  // unexpected end of input; expected '[', '{', or a literal".
  const std::string& reason() const { return reason_; }
  // Byte offset of the fault (0 for a number out of range).
  std::size_t position() const { return position_; }

 private:
  std::string reason_;
  std::size_t position_;
};

// The JSON value of `text` (key order kept; a repeated key keeps its first
// place and last value). Throws JsonTextError, also for an empty text, a
// number out of a double's range and arrays or objects nested deeper than
// brevane::text::MAX_JSON_DEPTH.
ordered_json parse_json_text(std::string_view text);

}  // namespace brevane::net
