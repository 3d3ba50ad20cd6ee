// Tolerant number conversions for settings, query-derived values and scores:
// a value that cannot be read as a number gives the caller's default. The
// rules are the shared ones of brevane/text/number.h.
//
//   _safe_int(" 12 ")  -> 12      _safe_int("1.5", 7) -> 7
//   _safe_float(nullptr, 0.5)     -> 0.5
//   round_to(2.675, 2)            -> 2.67  (the exact binary value decides)
//
// Pure functions; safe from any thread.
#pragma once

#include "brevane/text/number.h"

#include <nlohmann/json.hpp>

namespace serve::api {

// Integers as they are, floats cut toward zero, booleans 0/1, texts holding a
// decimal integer (blanks around it allowed); anything else, out-of-range
// values included, is `fallback`.
using brevane::text::_safe_int;

// Numbers and booleans as doubles, texts holding a decimal number; anything
// else is `fallback`.
using brevane::text::_safe_float;

// `value` rounded to `digits` decimals, ties to even on the exact binary
// value, as Python's round() does.
using brevane::text::round_to;

}  // namespace serve::api
