/*
 * Flattens selected recipes into ordered JSON records; the two overloads share records_of and
 * differ only in whether the recipes are passed in or come from the process-wide load.
 */
#include "serve/grounding/recipe_records.h"

namespace serve::graph_search {
namespace {

std::vector<nlohmann::ordered_json> records_of(const std::vector<serve::recipes::Recipe>& selected) {
  std::vector<nlohmann::ordered_json> records;
  for (const auto& recipe : selected) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output. Intents, task terms and notes are left out.
    nlohmann::ordered_json record;
    record["id"] = recipe.id;
    record["title"] = recipe.title;
    record["setup"] = recipe.setup;
    record["code"] = recipe.code;
    record["validation_source"] = RECIPE_VALIDATION_SOURCE;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<nlohmann::ordered_json> _recipe_records(const serve::recipes::Recipes& recipes, std::string_view prompt) {
  return records_of(serve::recipes::select_recipes(recipes, prompt, serve::recipes::DEFAULT_RECIPE_LIMIT));
}

std::vector<nlohmann::ordered_json> _recipe_records(std::string_view prompt) {
  return records_of(serve::recipes::select_recipes(prompt, serve::recipes::DEFAULT_RECIPE_LIMIT));
}

}  // namespace serve::graph_search
