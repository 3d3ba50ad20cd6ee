/*
 * Combines the text block with structured records for the same prompt. The types named in the
 * prompt and its 2D signal decide one target list, which then drives both the navigation paths and
 * the related enumerations, so these two describe the same interfaces.
 */
#include "serve/context/context_payload.h"

#include "serve/context/structured_paths.h"
#include "serve/graph/dedupe.h"
#include "serve/graph/related_enums.h"
#include "serve/graph/task_signals.h"
#include "serve/grounding/recipe_records.h"

#include <algorithm>

namespace serve::graph_search {
namespace {

using Json = nlohmann::ordered_json;

// Records gathered before a failure are dropped as well, so the result is either complete or
// empty.
Json recipe_records(std::string_view prompt) {
  Json records = Json::array();
  try {
    for (auto& record : _recipe_records(prompt)) records.push_back(std::move(record));
  } catch (const std::exception&) {
    return Json::array();  // an unreadable recipes file gives no records
  }
  return records;
}

}  // namespace

// Order carries priority: the task's own types come first, then the 2D targets, then the core
// ones. Repeats are removed at the end, since a type named in the prompt may also be a fixed
// target.
std::vector<std::string> structured_targets(const std::vector<std::string>& primary_types, bool drawing) {
  std::vector<std::string> targets = primary_types;
  if (drawing) targets.insert(targets.end(), _2D_TARGETS.begin(), _2D_TARGETS.end());
  for (const char* target : _CORE_TARGETS) {
    // Both sides are C strings, so one is wrapped in a string_view to compare characters instead
    // of addresses.
    const bool three_d = std::find_if(_3D_TARGETS.begin(), _3D_TARGETS.end(), [&](const char* name) {
                           return std::string_view(name) == target;
                         }) != _3D_TARGETS.end();
    if (!(drawing && three_d)) targets.emplace_back(target);
  }
  return _dedupe(targets);
}

Json search_context_payload(const Index& ix, const TransitionGraph& tg, std::string_view prompt,
                            std::string_view start, int max_members, const ContextSources& sources) {
  const auto primary_types = _explicit_type_tokens(ix, prompt);
  auto text = search_context(ix, tg, prompt, start, max_members, sources);
  const auto targets = structured_targets(primary_types, _has_2d_signal(prompt));
  auto recipes = recipe_records(prompt);
  Json paths = Json::array();
  for (auto& record : _structured_paths(ix, tg, start, targets, sources.path_oracle())) paths.push_back(std::move(record));
  // The first type starting with "I" wins, so {"Alpha", "IBeta", "IGamma"} gives "IBeta"; with no
  // such type the value stays null.
  Json primary = nullptr;
  for (const auto& type : primary_types) {
    if (type.starts_with("I")) {
      primary = type;
      break;
    }
  }
  return Json{{"context", text},
              {"feedback", text},
              {"paths_structured", std::move(paths)},
              {"recipes", std::move(recipes)},
              {"primary_type", std::move(primary)},
              {"related_enums", _related_enums(ix, targets)}};
}

}  // namespace serve::graph_search
