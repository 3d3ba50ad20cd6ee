// The graph search's lenient integer rule (brevane/text/number.h), for
// settings read from the environment and for counts read from
// knowledge-base rows.
//
//   _safe_int(Json(" 12 "))      -> 12
//   _safe_int(Json(3.9))         -> 3
//   _safe_int(Json("ten"), 10)   -> 10
#pragma once

#include "brevane/text/number.h"

namespace serve::graph_search {

using brevane::text::_safe_int;

}  // namespace serve::graph_search
