// The recipe rows of the grounding context payload: the recipes that fit a
// task, as records the client can use without parsing the text block. Kept
// beside the recipes because the graph search layer sits below them.
//
//   _recipe_records("save the active document")
//     -> [{"id": ..., "title": ..., "setup": [...], "code": ...,
//          "validation_source": "data/recipes/recipes.jsonl"}]
//
// Safe from any thread.
#pragma once

#include "serve/grounding/recipes.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace serve::graph_search {

inline constexpr const char* RECIPE_VALIDATION_SOURCE = "data/recipes/recipes.jsonl";

// One record per recipe select_recipes gives for `prompt` with limit 2, best
// first; keys id, title, setup, code, validation_source.
std::vector<nlohmann::ordered_json> _recipe_records(const serve::recipes::Recipes& recipes, std::string_view prompt);
// Over the process's recipes; their load errors propagate.
std::vector<nlohmann::ordered_json> _recipe_records(std::string_view prompt);

}  // namespace serve::graph_search
