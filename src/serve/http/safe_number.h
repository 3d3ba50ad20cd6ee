// Tolerant number conversions for settings, query-derived values and scores:
// a value that cannot be read as a number gives the caller's default.
//
//   _safe_int(" 12 ")  -> 12      _safe_int("1.5", 7) -> 7
//   _safe_float(nullptr, 0.5)     -> 0.5
//   round_to(2.675, 2)            -> 2.67  (the exact binary value decides)
//
// Pure functions; safe from any thread.
#pragma once

#include "brevane/text/number.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace serve::api {

// Integers as they are, floats cut toward zero, booleans 0/1, texts holding a
// decimal integer (blanks around it allowed); anything else, out-of-range
// values included, is `fallback` (brevane/text/number.h).
using brevane::text::_safe_int;

// Numbers and booleans as doubles, texts holding a decimal number; anything
// else is `fallback`.
double _safe_float(const nlohmann::ordered_json& value, double fallback = 0.0);

// `value` rounded to `digits` decimals, ties to even on the exact binary
// value, as Python's round() does.
double round_to(double value, int digits);

}  // namespace serve::api
