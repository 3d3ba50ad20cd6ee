// Which coclass has a given name or implements a given interface, from the
// coclass records of graph/cast_groups.jsonl.
//
//   coclass_record("ipart7")
//     -> {"coclass": "Part7", "library": "kAPI7", "interfaces": ["IPart7", ...]}
//
// Whole names, letter case ignored; the first record in file order wins.
// Pure over shared, immutable records; safe from any thread.
#pragma once

#include "serve/graph/cast_groups.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace serve::graph_search {

// Keys coclass (text, "" when absent), library (as stored), interfaces.
// nullopt for an empty name or no match.
std::optional<nlohmann::ordered_json> coclass_record(const CoclassGroupRecords& records, std::string_view name);
// Over load_cast_group_records(); its errors propagate.
std::optional<nlohmann::ordered_json> coclass_record(std::string_view name);

}  // namespace serve::graph_search
