// The deterministic scorer of candidate API paths for a task: which step of a
// path performs the task's action, and one number per path from its entry,
// length, casts, call shape, shared words, return type and validated steps.
//
//   _score_path({IApplication.Documents -> IDocuments}, "", "IApplication", "read")
//     == 1.0 - 0.08 + 0.25 + 0.1   // 1.27
//
// The terms are added in a fixed order, so equal paths score bit-identical
// sums and callers can rely on exact ties. Pure functions; the overloads
// without a symbol set read the process's validated symbols (loaded once).
#pragma once

#include "serve/graph/path_step.h"
#include "serve/graph/validated_symbols.h"

#include <string_view>
#include <vector>

namespace serve::graph_search {

// Signal weights.
inline constexpr double ENTRY_BONUS = 1.0;
inline constexpr double CAST_PENALTY = 0.15;
inline constexpr double STEP_PENALTY = 0.08;
inline constexpr double CREATE_METHOD_BONUS = 0.3;
inline constexpr double READ_GETTER_BONUS = 0.25;
inline constexpr double MODIFY_CALL_BONUS = 0.25;
inline constexpr double SHARED_TOKEN_BONUS = 0.05;
inline constexpr double INTERFACE_RETURN_BONUS = 0.1;
inline constexpr double VALIDATED_STEP_BONUS = 0.05;

// The last step that is not a cast; the last step when all are casts;
// nullptr for no steps. Points into `steps`.
const PathStep* _terminal_step(const std::vector<PathStep>& steps);

// The path's score for a task text, entry interface and task intent
// ("create", "modify", "read" or "query"), with `validated` as the proven
// Interface.Member symbols.
double _score_path(const std::vector<PathStep>& steps, std::string_view prompt, std::string_view start,
                   std::string_view intent, const ValidatedSymbols& validated);
// The same with the process's validated symbols. Throws what loading them
// throws.
double _score_path(const std::vector<PathStep>& steps, std::string_view prompt, std::string_view start,
                   std::string_view intent);

}  // namespace serve::graph_search
