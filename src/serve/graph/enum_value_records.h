// The constants of an enumeration as records, optionally filtered by a text
// that occurs in a value's name or description.
//
//   enum_value_records(ix, "ksobj3dtypeenum", "plane")
//     -> [{"name": "o3d_planeXOY", "value": 1, "description": ..., "source_typelib": ...}]
//
// Pure reads of the index; safe from any thread.
#pragma once

#include "serve/index/index.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace serve::graph_search {

// Records {name, value, description, source_typelib} of the enumeration
// (letter case ignored), sorted by (integer value, else 0; name), stable. A
// non-empty `contains` keeps values whose lower-cased name or description
// holds it (lower-cased). Unknown enumeration: empty.
std::vector<nlohmann::ordered_json> enum_value_records(const serve::verify::Index& ix, std::string_view enum_name,
                                                       std::string_view contains = {});

}  // namespace serve::graph_search
