// The JSON parser of knowledge-base lines: simdjson's parser building the
// stored value directly, with the value and its number kinds exactly as
// brevane::text::parse_json_text gives them, and a bound on nesting.
//
//   KbJsonParser parser;                         // one per reading loop
//   std::optional<Json> row = parser.parse(line);
//
// Lines simdjson refuses for any reason but depth (integers beyond 64 bits,
// numbers out of the double range, plain errors) go to parse_json_text, so
// both agree on every line. A parser holds reusable buffers: one owner at a time.
#pragma once

#include "brevane/text/json_text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace serve::kb {

// Arrays and objects nest at most this deep in a knowledge-base line; a
// deeper line is not JSON to the readers. The bound of outside JSON text.
inline constexpr std::size_t KB_MAX_JSON_DEPTH = brevane::text::MAX_JSON_DEPTH;

class KbJsonParser {
 public:
  KbJsonParser();
  ~KbJsonParser();
  KbJsonParser(KbJsonParser&&) noexcept;
  KbJsonParser& operator=(KbJsonParser&&) noexcept;

  // The value of `text`, or nullopt when it is not one JSON document, starts
  // with a byte-order mark or nests deeper than KB_MAX_JSON_DEPTH.
  std::optional<nlohmann::ordered_json> parse(std::string_view text);

  // What parse() would give, told without building the value.
  enum class Shape { not_json, object, other };
  Shape shape(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace serve::kb
