#include "runner_service/guard/script_guard.h"

#include "runner_service/guard/refusal.h"
#include "runner_service/guard/template_methods.h"

#include "serve/python/refused_attributes.h"
#include "serve/python/sandbox_builtins.h"
#include "serve/python/sandbox_refusals.h"
#include "serve/python/script_parser.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace runner_service::guard {

namespace py = pybind11;

namespace {

using serve::python::Refusal;
using serve::python::RefusalKind;

std::string position_text(const Refusal& refusal) {
  if (!refusal.line) return "";
  // Columns counted from 1, as a SyntaxError counts them.
  return " at line " + std::to_string(*refusal.line) +
         (refusal.col ? ", column " + std::to_string(*refusal.col + 1) : "");
}

// getattr(obj, name, ...) and hasattr(obj, name): a refused name never reaches the real builtin.
void check_name_argument(const char* builtin, const py::args& args) {
  if (args.size() < 2 || !py::isinstance<py::str>(args[1])) return;
  const std::string name = py::cast<std::string>(args[1]);
  if (serve::python::is_refused_name_argument(name)) {
    refuse(refusal_text(std::string(builtin) + "(..., '" + name + "')", RefusalKind::Attribute));
  }
}

// The real builtin, looked up now: code that runs under the agent's own
// builtins cannot import anything, the builtins module included.
py::object real_builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// getattr or hasattr, refusing a refused name before the real builtin sees it.
py::cpp_function guarded_by_name(const char* builtin) {
  return py::cpp_function(
      [builtin, real = real_builtin(builtin)](py::args args) {
        check_name_argument(builtin, args);
        return real(*args);
      },
      py::name(builtin));
}

// type(x) of an ordinary value only: no class is made, and no metaclass
// (the type of a class) is handed out, so no script can call one.
py::cpp_function guarded_type() {
  return py::cpp_function(
      [real = real_builtin("type")](py::args args, py::kwargs kwargs) {
        if (auto what = serve::python::refused_type_arity(args.size(), !kwargs.empty())) {
          refuse(refusal_text(*what, RefusalKind::Class));
        }
        if (PyType_Check(args[0].ptr())) refuse(refusal_text(serve::python::TYPE_OF_A_CLASS, RefusalKind::Class));
        return real(args[0]);
      },
      py::name("type"));
}

// A module class whose instances refuse to set or delete a name, for the
// COM client's modules: a name a script put there would be what the
// modules' own code calls (w.isinstance = f hands f their internals).
py::object sealed_module_class() {
  auto module_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyModule_Type));
  py::object cls = real_builtin("type")("SealedModule", py::make_tuple(module_type), py::dict());
  auto refuse_write = [](bool deleting, const py::handle& module, const std::string& name) {
    const std::string module_name = py::str(py::getattr(module, "__name__", py::str("?")));
    refuse(refusal_text(serve::python::module_write(deleting, name, module_name), RefusalKind::Module));
  };
  cls.attr("__setattr__") = py::cpp_function(
      [refuse_write](py::handle self, const std::string& name, py::handle) { refuse_write(false, self, name); },
      py::name("__setattr__"), py::is_method(cls));
  cls.attr("__delattr__") = py::cpp_function(
      [refuse_write](py::handle self, const std::string& name) { refuse_write(true, self, name); },
      py::name("__delattr__"), py::is_method(cls));
  return cls;
}

// Gives `module` and every module reachable from it through names without a
// leading "_" (the ones a script can read) the class `sealed`.
void seal_reachable(const py::handle& module, const py::object& sealed) {
  if (Py_TYPE(module.ptr()) == reinterpret_cast<PyTypeObject*>(sealed.ptr())) return;
  module.attr("__class__") = sealed;
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))) {
    const bool readable = PyUnicode_Check(name.ptr()) && !py::cast<std::string>(name).starts_with('_');
    if (readable && PyModule_Check(value.ptr())) seal_reachable(value, sealed);
  }
}

// The refusal a reader meets first: the earliest line and column.
const Refusal& first_in_source(const std::vector<Refusal>& refusals) {
  return *std::min_element(refusals.begin(), refusals.end(), [](const auto& a, const auto& b) {
    return std::pair(a.line.value_or(0), a.col.value_or(0)) < std::pair(b.line.value_or(0), b.col.value_or(0));
  });
}

}  // namespace

py::object compile_agent_source(const py::str& source, const std::string& mode) {
  // Lone surrogates kept, so the check reads exactly the text that compiles.
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(source.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  std::optional<serve::python::ParseResult> parsed;
  try {
    parsed = serve::python::parse_script(py::cast<std::string_view>(bytes));
  } catch (const std::exception& e) {
    refuse(std::string("the runner sandbox could not check the script: ") + e.what());
  }
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&*parsed);
  if (tree) {
    const auto refusals = serve::python::sandbox_refusals(*tree);
    if (!refusals.empty()) {
      const Refusal& first = first_in_source(refusals);
      refuse(refusal_text(first.what + position_text(first), first.kind));
    }
  }
  // A script that does not parse raises its SyntaxError here.
  py::object syntax = py::module_::import("ast").attr("parse")(source, AGENT_FILENAME, mode);
  route_template_methods(syntax);
  py::object code = real_builtin("compile")(syntax, AGENT_FILENAME, mode);
  if (!tree) refuse("the runner sandbox could not check the script: it compiles but does not parse as UTF-8 text");
  return code;
}

py::dict agent_builtins() {
  py::module_ builtins = py::module_::import("builtins");
  py::dict safe;
  for (std::string_view name : serve::python::SAFE_BUILTIN_NAMES) {
    const std::string key(name);
    if (py::hasattr(builtins, key.c_str())) safe[py::str(key)] = builtins.attr(key.c_str());
  }
  safe["getattr"] = guarded_by_name("getattr");
  safe["hasattr"] = guarded_by_name("hasattr");
  safe["type"] = guarded_type();
  safe[TEMPLATE_METHOD_BUILTIN] = template_method_builtin();
  return safe;
}

void seal_modules(const py::args& modules) {
  const py::object sealed = sealed_module_class();
  for (const py::handle& module : modules) {
    if (!PyModule_Check(module.ptr())) throw py::type_error("only modules can be sealed");
    seal_reachable(module, sealed);
  }
}

py::dict python_guard() {
  py::dict guard;
  guard["builtins"] = agent_builtins();
  guard["compile"] = py::cpp_function(&compile_agent_source, py::name("compile"));
  guard["seal"] = py::cpp_function(&seal_modules, py::name("seal"));
  return guard;
}

}  // namespace runner_service::guard
