// The navigation paths of a task as records a client can use without
// parsing text: for each target interface the steps from the entry
// interface, two renderings of them and the compiler's verdict.
//
//   _structured_paths(ix, tg, "IApplication", {"IDocuments"}, oracle)
//     -> [{"from": "IApplication", "to": "IDocuments", "steps": [...],
//          "text": "IApplication.Documents -> IDocuments",
//          "call": "IApplication.Documents -> IDocuments",
//          "returns": "IDocuments", "compiler": "valid"}]
//
// Reads the index (for the compiler only) and the graph; errors of the path
// search propagate, the compiler stage fails open. Safe from any thread.
#pragma once

#include "serve/context/path_oracle.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace serve::graph_search {

// Navigation targets of the grounding context payload.
inline constexpr std::array<const char*, 4> _CORE_TARGETS = {"IZurazaDocument3D", "IPart7", "IDocuments",
                                                             "IZurazaDocument"};
inline constexpr std::array<const char*, 7> _2D_TARGETS = {"IZurazaDocument2D", "ILayoutSheet", "IStamp", "IText",
                                                           "IViews",            "IView",        "IDrawingContainer"};
inline constexpr std::array<const char*, 3> _3D_TARGETS = {"IZurazaDocument3D", "IPart7", "IAssembly"};

// Verdict texts of a structured path.
inline constexpr const char* VERDICT_UNKNOWN = "unknown";
inline constexpr const char* VERDICT_VALID = "valid";
inline constexpr const char* VERDICT_INVALID = "invalid";

// Structured paths search this many steps deep.
inline constexpr int STRUCTURED_PATH_DEPTH = 5;

// The `_format_step` texts joined with " -> "; for no steps `start` " as " `target`.
std::string call_text(const std::vector<PathStep>& steps, std::string_view start, std::string_view target);

// One record per target that begins with "I" (de-duplicated, in order) and
// is reachable from `start`; verdicts from one `oracle.check` over all found
// paths when `oracle.enabled()`, else "unknown".
std::vector<nlohmann::ordered_json> _structured_paths(const Index& ix, const TransitionGraph& tg,
                                                      std::string_view start,
                                                      const std::vector<std::string>& targets,
                                                      const PathOracle& oracle = process_path_oracle());

}  // namespace serve::graph_search
