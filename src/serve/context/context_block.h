// The grounding context block: the plain-text briefing an agent gets before
// it writes a ZURAZA script for a task: the members of the task's primary
// interface and of the entry interface, navigation paths to the interfaces
// scripts usually need, the members of interfaces the task names, curated
// application constants, validated recipes and the semantic section.
//
//   search_context(ix, tg, "Заполни штамп чертежа")
//     -> "ZURAZA API context (verified from type libraries):\n\nPrimary type"
//        " IZurazaDocument2D members:\n  - ...\n\nUse these REAL members. ..."
//
// Elements are joined with single line feeds; headings begin with a line
// feed; the text never ends with one. Reads ZURAZA_SEMANTIC on every call
// (off for "0", "false", "no", "off", trimmed, any case). The constants,
// recipes and semantic sections fail open (left out on any failure); other
// collaborators' failures propagate. Keeps no state; safe from any thread.
#pragma once

#include "serve/context/context_sources.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <string>
#include <string_view>

namespace serve::graph_search {

inline constexpr int DEFAULT_MAX_MEMBERS = 14;
// Budgets of the block.
inline constexpr int ENTRY_FOOTNOTE_MEMBERS = 6;
inline constexpr int NAVIGATION_DEPTH = 4;
inline constexpr int NAMED_INTERFACE_MEMBERS = 8;
inline constexpr std::size_t CONSTANT_GROUPS = 3;
inline constexpr std::size_t VALUES_PER_CONSTANT_GROUP = 14;

inline constexpr const char* CONTEXT_HEADER = "ZURAZA API context (verified from type libraries):";
inline constexpr const char* CONTEXT_FOOTER =
    "\nUse these REAL members. Do not invent members. ZURAZA separates API5 and API7.";

// Whether ZURAZA_SEMANTIC (unset: "1") leaves the semantic section on.
bool semantic_enabled();

std::string search_context(const Index& ix, const TransitionGraph& tg, std::string_view prompt,
                           std::string_view start = "IApplication", int max_members = DEFAULT_MAX_MEMBERS,
                           const ContextSources& sources = {});

}  // namespace serve::graph_search
