// The graph search's lenient integer rule, for settings read from the
// environment and for counts read from knowledge-base rows.
//
//   _safe_int(Json(" 12 "))      -> 12
//   _safe_int(Json(3.9))         -> 3
//   _safe_int(Json("ten"), 10)   -> 10
//
// Pure; never throws.
#pragma once

#include "serve/index/kb_file.h"

#include <cstdint>

namespace serve::graph_search {

// Integers pass unchanged (a boolean is 0 or 1); a floating-point number is
// truncated toward zero; a text is parsed as a base-10 integer with optional
// sign and surrounding white space. Anything else, NaN, an infinity or a value
// outside 64 bits gives `fallback`.
std::int64_t _safe_int(const kb::Json& value, std::int64_t fallback = 0);

}  // namespace serve::graph_search
