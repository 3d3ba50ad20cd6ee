// The retrieval settings readers and lenient conversions: each reads the
// process environment at the moment it is called and caches nothing.
//
//   _env_int("ZURAZA_MULTI_QUERY_MAX", 3)     // " 5 " -> 5, "1.5" -> 3
//   _env_on("ZURAZA_HYBRID_PPR", false)        // "" -> true, " Off " -> false
//   _safe_float(Json("2.5e1"))                 // 25.0
//
// Stateless; safe from any thread (as safe as reading the environment is).
#pragma once

#include "brevane/text/number.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve::semantic_search {

// Python's float(text); nothing for any other text (brevane/text/number.h).
using brevane::text::parse_float;

// Unset, empty or not a whole decimal integer: `fallback`.
std::int64_t _env_int(const std::string& name, std::int64_t fallback);
// Unset, empty or not a number: `fallback`.
double _env_float(const std::string& name, double fallback);
// Unset: `fallback`. Set: off exactly for "0", "false", "no", "off" after
// trimming and lower-casing; every other value, the empty one included, is on.
bool _env_on(const std::string& name, bool fallback = true);
// The switch rule of _env_on applied to a value that is set.
bool switch_value_on(std::string_view value);

// Any value as a double: numbers as themselves, booleans 0 or 1, texts by
// parse_float; anything else, or a text that does not parse, is `fallback`.
using brevane::text::_safe_float;

}  // namespace serve::semantic_search
