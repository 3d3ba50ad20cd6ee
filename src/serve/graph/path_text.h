// The two text forms in which path steps and paths are shown to agents.
//
//   _format_step(step)  -> "IApplication.Documents -> IDocuments"
//                          "IDocuments.Add(...) -> IZurazaDocument"
//                          "cast(IZurazaDocument -> IZurazaDocument3D)"
//   _format_path(steps) -> the parts joined with " => ", no call shapes;
//                          "(already the right type)" for no steps
//
// Pure; a missing field reads "None" and never fails.
#pragma once

#include "serve/graph/path_step.h"

#include <string>
#include <vector>

namespace serve::graph_search {

std::string _format_step(const PathStep& step, bool call_shape = true);
std::string _format_path(const std::vector<PathStep>& steps);

}  // namespace serve::graph_search
