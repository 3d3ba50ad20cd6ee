// str.format and str.format_map for agent code, whatever string they are
// called on: every read of an attribute `.format` or `.format_map` in agent
// code compiles to a call of a builtin (TEMPLATE_METHOD_BUILTIN, a name no
// script can write or rebind) that gives the real attribute, except that the
// method of a string, and the function of the str type, first check the
// template as the interpreter reads it: a field that reads an attribute
// refused by serve/python/refused_attributes.h, or an argument or item whose
// name starts with "_", is a PermissionError naming the field.
//
//   py::object tree = ast.attr("parse")(source, "<string>", "exec");
//   route_template_methods(tree);                 // REPORT.format(**f) -> <builtin>(REPORT, 'format')(**f)
//   builtins[TEMPLATE_METHOD_BUILTIN] = template_method_builtin();
//   // '{0.__class__}'.format(x) -> PermissionError: ... format field '{0.__class__}' ...
//
// Needs the interpreter and the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace runner_service::guard {

// Not an identifier: agent source can never name it.
inline constexpr const char* TEMPLATE_METHOD_BUILTIN = "<template method>";

// Rewrites, in place, every read of `.format` and `.format_map` in `tree` (a
// module or expression of the ast module) into a call of the builtin,
// keeping each node's position. Writes and deletions stay as they are.
// A pattern takes no call: the guard refuses these reads in case patterns
// before it routes.
void route_template_methods(const pybind11::object& tree);

// The builtin: (receiver, name) -> the attribute, with a string's template
// checked whenever the method is called: PermissionError for the first field
// that reads a refused attribute or item (nested fields of format specs
// included), the interpreter's ValueError for a template it cannot read.
// Made where imports work (not under the agent's builtins).
pybind11::cpp_function template_method_builtin();

}  // namespace runner_service::guard
