// Task type signals: which ZURAZA interfaces a Russian or English task text
// is about, from domain keywords, type names written in the task and a
// keyword table, and whether it is about a drawing (2D document).
//
//   _domain_type_tokens("Заполни штамп чертежа")
//       -> IZurazaDocument2D, IViews, IDrawingContainer, ILayoutSheet, IStamp, IText
//   _explicit_type_tokens(ix, "open IPart7 and a sketch") -> IPart7, ISketch
//
// Terms match as substrings of the lower-cased task (full Unicode case
// mapping). Pure functions; the patterns are compiled once per process;
// safe from any thread.
#pragma once

#include "brevane/text/pattern.h"
#include "serve/index/index.h"

#include <string>
#include <string_view>
#include <vector>

namespace serve::graph_search {

// An ASCII identifier of at least two characters: [A-Za-z_][A-Za-z0-9_]+
const brevane::text::Pattern& _WORD_RE();

std::vector<std::string> _domain_type_tokens(std::string_view prompt);
bool _has_2d_signal(std::string_view prompt);
// Domain-rule interfaces, then types and enumerations named in the task (words
// of 4 or more characters, in task order), then keyword-table interfaces;
// de-duplicated.
std::vector<std::string> _explicit_type_tokens(const serve::verify::Index& ix, std::string_view prompt);

}  // namespace serve::graph_search
