// Builders that turn a retrieved API symbol into candidate path steps for a
// task: the name of a return type, the member nodes of Owner.Member with
// their return types, the Add/Create step an interface offers, and the best
// single step into an interface from anywhere in the graph.
//
//   _member_return_types(ix, "IDocuments.Add", true)  -> {("IZurazaDocument", node)}
//   _append_create_step(ix, "ISketchs")   -> ISketchs.Add -> ISketch [method]
//   _best_incoming_access(tg, "IDocuments") -> IApplication.Documents (plural getter)
//
// Steps built here carry from, member, kind, to, req (every listed
// parameter, optional ones included) and risk. Pure reads of the index and
// the graph; names they do not hold give nothing, never an error. Safe from
// any thread.
#pragma once

#include "serve/graph/path_step.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::graph_search {

using serve::verify::Index;
using serve::verify::Node;

// The type object's api_type, else its name, else "" (also for null).
std::string _api_type(const serve::kb::Json* type_obj);

// (return type, node) for each node of the member with a usable return type;
// nodes in file order, or methods first when `prefer_create`. A symbol
// without "." gives none.
std::vector<std::pair<std::string, const Node*>> _member_return_types(const Index& ix, std::string_view symbol,
                                                                      bool prefer_create = false);

// The step of `from` + ".member" for a member node returning `to`.
PathStep member_step(std::string_view from, const Node& node, std::string to);

// The interface's creation method: a method named Add (any letter case) or
// beginning with "create" that returns a type. Add wins over Create*, then
// fewer parameters; remaining ties go to the name first in code-point order,
// then to the earlier node in the file.
std::optional<PathStep> _append_create_step(const Index& ix, std::string_view from_type);

// The graph's non-cast incoming step into `target` with the smallest key
// (plural getter first, then fewer required parameters, then member name);
// earlier steps win remaining ties. Points into the graph; nullptr when
// there is none.
const PathStep* _best_incoming_access(const TransitionGraph& tg, std::string_view target);

// Whether a member of that kind and name is itself a creation method.
bool is_create_method(std::string_view kind, std::string_view name);

}  // namespace serve::graph_search
