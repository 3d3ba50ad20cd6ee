// Numbers as Python reads and rounds them: texts with the rules of int(text)
// and float(text), the lenient integer and float rules for JSON values built
// on them, and round(value, digits).
//
//   parse_int(" 1_000 ")          -> 1000
//   parse_float("-Infinity")      -> -inf
//   _safe_int(json(3.9))          -> 3
//   _safe_int(json("ten"), 10)    -> 10
//   _safe_float(json(" 2.5 "))    -> 2.5
//   round_to(2.675, 2)            -> 2.67  (the exact binary value decides)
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

// Python's float(text): surrounding white space, a sign, decimal or exponent
// notation, "inf"/"infinity"/"nan" in any case, single underscores between
// digits; an overflow is an infinity. Nothing for any other text.
std::optional<double> parse_float(std::string_view text);

// A JSON value as a double: numbers as themselves, booleans 1 or 0, texts by
// parse_float; anything else, or a text that does not parse, is `fallback`.
double _safe_float(const nlohmann::json& value, double fallback = 0.0);
double _safe_float(const nlohmann::ordered_json& value, double fallback = 0.0);

// `value` rounded to `digits` decimals, ties to even on the exact binary
// value, as Python's round() does; NaN and infinities unchanged.
double round_to(double value, int digits);

}  // namespace brevane::text
