// The worker child's Python-level guard, a second wall behind the operating
// system's confinement: agent code (a run's script, an introspection
// expression) is refused before it compiles when its source holds anything
// serve/python/sandbox_refusals.h lists (refused attributes, strings that
// spell special names, literal format templates that read them, writes to
// the COM client's modules, the name __builtins__, class patterns other than
// a builtin type's, type() calls that make classes or hand out metaclasses),
// and its builtins are the whitelist with getattr, hasattr and type guarded
// at run time: getattr and hasattr refuse refused names (and "format",
// "format_map"), type takes one argument that is not a class. Every
// `.format` and `.format_map` it reads checks its template when it runs
// (template_methods.h). The COM client's modules are sealed: a
// script reads their names and cannot set or delete one (their own code
// would call it). No class can be made: class statements lack
// __build_class__, and no metaclass is reachable to call. Every refusal is a
// PermissionError whose message names what is refused and, for source, its
// line and column.
//
//   py::object code = compile_agent_source(code_text, "exec");  // PermissionError when refused
//   py::dict scope; scope["__builtins__"] = agent_builtins();
//   ops["guard"] = python_guard();   // all three, for the worker child's script
//   ops["guard"]["seal"](win32com);  // win32com, win32com.client, its gencache and pywintypes
//
// Needs the interpreter and the GIL; a source that does not parse is not
// refused here (compiling it raises its SyntaxError as before).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace runner_service::guard {

// The file name agent code is compiled under, as its tracebacks show it.
inline constexpr const char* AGENT_FILENAME = "<string>";

// compile(source, "<string>", mode) after the source check, with the template
// methods routed through their check: PermissionError for the refusal that
// comes first in the source, or for a source the check cannot read.
pybind11::object compile_agent_source(const pybind11::str& source, const std::string& mode);

// A fresh builtins namespace for agent code: SAFE_BUILTIN_NAMES, with
// getattr, hasattr and type replaced by their guarded forms, and the
// template-method builtin that compiled agent code calls.
pybind11::dict agent_builtins();

// Seals each module and every module reachable from it through names
// without a leading "_": setting or deleting a name of one raises
// PermissionError from then on. TypeError for an argument that is no module.
void seal_modules(const pybind11::args& modules);

// {"builtins": agent_builtins(), "compile": compile_agent_source,
// "seal": seal_modules} for the worker child's script.
pybind11::dict python_guard();

}  // namespace runner_service::guard
