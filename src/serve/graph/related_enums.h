// The enumeration types that the members of a task's target interfaces take
// or return, for the related_enums list of the grounding context payload.
//
//   _related_enums(ix, {"IPart7", "ISketch"})  -> {"ksObj3dTypeEnum", ...}
//
// Pure reads of the index; safe from any thread.
#pragma once

#include "serve/index/index.h"

#include <string>
#include <vector>

namespace serve::graph_search {

inline constexpr int DEFAULT_RELATED_ENUM_LIMIT = 12;

// For each known interface in order, each member name in code-point order,
// each node: its enum-typed parameters, then an enum return type (api_type,
// else name); de-duplicated, the first `limit`.
std::vector<std::string> _related_enums(const serve::verify::Index& ix, const std::vector<std::string>& type_names,
                                        int limit = DEFAULT_RELATED_ENUM_LIMIT);

}  // namespace serve::graph_search
