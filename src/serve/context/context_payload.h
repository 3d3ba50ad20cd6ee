// The grounding context payload: the context block together with what the
// text only describes: the navigation paths as structured records with a
// compiler verdict each, the fitting recipes as records, the task's primary
// type and the enumeration types its interfaces' members use.
//
//   auto p = search_context_payload(ix, tg, "чертёж");
//   p["primary_type"]       // "IZurazaDocument2D"
//   p["paths_structured"]   // IZurazaDocument2D, IViews, ..., IDocuments, IZurazaDocument
//
// Keys, in order: context, feedback (the same text), paths_structured,
// recipes, primary_type (null when none), related_enums. Fails only where
// the block fails; the recipes and the compiler verdicts fail open. Keeps no
// state; safe from any thread.
#pragma once

#include "serve/context/context_block.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace serve::graph_search {

// The payload's navigation targets: the task's types, the 2D targets for a
// drawing task, then the core targets (without the 3D ones for a drawing).
std::vector<std::string> structured_targets(const std::vector<std::string>& primary_types, bool drawing);

nlohmann::ordered_json search_context_payload(const Index& ix, const TransitionGraph& tg, std::string_view prompt,
                                              std::string_view start = "IApplication",
                                              int max_members = DEFAULT_MAX_MEMBERS,
                                              const ContextSources& sources = {});

}  // namespace serve::graph_search
