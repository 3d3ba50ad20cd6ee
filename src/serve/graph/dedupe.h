// Order-keeping de-duplication for the lists of the task-driven grounding
// context (type names, enumerations, members).
//
//   _dedupe({"IPart7", "", "IPart7", "ISketch"}) -> {"IPart7", "ISketch"}
//
// Pure.
#pragma once

#include <string>
#include <vector>

namespace serve::graph_search {

// The non-empty entries of `seq` in order, each at its first occurrence only
// (exact, case-sensitive comparison).
std::vector<std::string> _dedupe(const std::vector<std::string>& seq);

}  // namespace serve::graph_search
