// Lenient integer reading: texts with the rules of Python's int(text)
// (surrounding white space, one leading sign, single underscores between
// digits), and the lenient integer rule for JSON values built on it.
//
//   parse_int(" 1_000 ")          -> 1000
//   _safe_int(json(3.9))          -> 3
//   _safe_int(json("ten"), 10)    -> 10
//
// Pure functions; never throw; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevane::text {

// The integer, or nothing for any other text ("2.5", "1e6", "0x10", "").
// Values beyond 64 bits are nothing as well.
std::optional<std::int64_t> parse_int(std::string_view text);

// A JSON value as an integer: integers pass (a boolean is 0 or 1), a
// floating-point number is truncated toward zero, a text is read by
// parse_int. Anything else, a text that does not parse, NaN, an infinity
// or a number outside the signed 64-bit range gives `fallback`.
std::int64_t _safe_int(const nlohmann::json& value, std::int64_t fallback = 0);
std::int64_t _safe_int(const nlohmann::ordered_json& value, std::int64_t fallback = 0);

}  // namespace brevane::text
