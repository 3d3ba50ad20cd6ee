// How the worker child's guard refuses agent code: a PermissionError whose
// message names what is refused and the rule it breaks.
//
//   refuse(refusal_text("attribute '__class__'", RefusalKind::Attribute));
//   // PermissionError: the runner sandbox refuses attribute '__class__': attributes whose ...
//
// Needs the GIL.
#pragma once

#include "serve/python/sandbox_refusals.h"

#include <string>
#include <string_view>

namespace runner_service::guard {

// "the runner sandbox refuses " + what + ": " + the rule of `kind`.
std::string refusal_text(std::string_view what, serve::python::RefusalKind kind);

// Sets PermissionError(message) and throws pybind11::error_already_set.
[[noreturn]] void refuse(const std::string& message);

}  // namespace runner_service::guard
