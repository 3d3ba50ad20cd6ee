/*
 * Joins a refused thing and its rule into one message, and raises a message as a Python exception.
 */
#include "runner_service/guard/refusal.h"

#include <pybind11/pybind11.h>

namespace runner_service::guard {

std::string refusal_text(std::string_view what, serve::python::RefusalKind kind) {
  return "the runner sandbox refuses " + std::string(what) + ": " + std::string(serve::python::refusal_rule(kind));
}

void refuse(const std::string& message) {
  PyErr_SetString(PyExc_PermissionError, message.c_str());
  // The constructor fetches the pending Python error, so PyErr_SetString must run first.
  throw pybind11::error_already_set();
}

}  // namespace runner_service::guard
