// Members of a ZURAZA interface, from the type libraries installed in the
// ZURAZA Bin folder (interface mode) or from a live object of the Python COM
// client (expression mode).
//
//   introspect_interface("  iapplication ");
//   // {"interface": "IApplication", "source_typelib": "ZurazaAPI7",
//   //  "members": [{"name": "ActiveDocument", "kind": "property_get", "dispid": 1,
//   //               "params": [], "param_count": 0, "return_type": null}, ...],
//   //  "count": 11}
//
// Interface mode needs no running application and no lock and may run on
// several threads. Expression mode runs Python: the caller holds the GIL and
// uses the application object on the thread that obtained it (in the runner,
// the worker child evaluates expressions).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _object PyObject;

namespace runner_service::zuraza {

// The type-library files searched in the Bin folder, in this order.
const std::vector<std::string>& TLB_FILES();

// The interface name is empty, or no library holds it (the endpoint's 404).
class InterfaceNotFound : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The COM runtime is missing (the endpoint's 503).
class IntrospectionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "method" for 1 and any unknown value, "property_get" for 2,
// "property_put" for 4 and 8.
std::string invkind_to_kind(int invkind);

// The interface-mode result for `name` (blanks around it ignored, any
// letter case). `bin_dir` defaults to the discovered ZURAZA Bin folder.
// Throws InterfaceNotFound, IntrospectionUnavailable, and
// brevane::typelib::TypeLibError for a library that exists but does not load.
nlohmann::ordered_json introspect_interface(const std::string& name,
                                            const std::optional<std::filesystem::path>& bin_dir = std::nullopt);

// {object_type, members, count} for a live Python object. Throws
// pybind11::error_already_set when its attribute names cannot be listed.
nlohmann::ordered_json introspect_object(PyObject* object);

// Evaluates `expression` with the guarded agent builtins and the names app,
// cast, w and win32com (runner_service/guard/script_guard.h), and lists the
// members of its value. Any Python error (the COM client missing, a syntax
// error, a name outside the namespace, a refused attribute as
// PermissionError) reaches the caller as pybind11::error_already_set.
nlohmann::ordered_json introspect_expression(PyObject* app, const std::string& expression);

}  // namespace runner_service::zuraza
