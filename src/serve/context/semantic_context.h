// The semantic section of the grounding context: for a task that may name no
// API type at all, retrieval hits become complete candidate call chains from
// the entry interface, ranked by the path scorer and, where a C# compiler is
// available, confirmed or refuted by it; the block lists the best three with
// the action they end in and the members, owner types, return types and
// nearby helpers an agent needs.
//
//   _semantic_api_context(ix, tg, "create a sketch on a part", "IApplication")
//     -> "API path:\n  - IApplication.ActiveDocument -> ... -> ISketchs.Add(...)"
//        " -> ISketch [compiler:valid]\n\nAction:\n  - ISketchs.Add -> ISketch [method]..."
//
// Reads ZURAZA_COMPILER_RERANK and ZURAZA_COMPILER_RERANK_TOP through the
// oracle on every call. Retrieval, corpus, index and graph failures
// propagate; the compiler stage never throws out of it. Keeps no state;
// safe from any thread.
#pragma once

#include "serve/context/context_sources.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace serve::graph_search {

// Section budgets.
inline constexpr std::int64_t SEMANTIC_HITS = 8;
inline constexpr std::size_t SEMANTIC_TOP_PATHS = 3;
inline constexpr std::size_t SEMANTIC_ACTION_MEMBERS = 6;
inline constexpr std::size_t SEMANTIC_OWNER_TYPES = 4;
inline constexpr std::size_t SEMANTIC_RETURN_TYPES = 4;
inline constexpr std::size_t SEMANTIC_HELPERS = 4;
inline constexpr int SEMANTIC_PATH_DEPTH = 5;
// Compiler boosts of a candidate path.
inline constexpr double COMPILER_VALID_BOOST = 0.35;
inline constexpr double COMPILER_INVALID_BOOST = -0.75;

// The block, or "" when retrieval has no hits or nothing comes of them.
std::string _semantic_api_context(const Index& ix, const TransitionGraph& tg, std::string_view prompt,
                                  std::string_view start = "IApplication", std::int64_t k = SEMANTIC_HITS,
                                  const ContextSources& sources = {});

}  // namespace serve::graph_search
