// How the simulated application converts an argument to the parameter's
// variant type, as COM's value coercion does, and the value a member
// answers before anything was put into it.
//
//   coerce(Json("12"), {"VT_I4", ""})    -> 12
//   coerce(Json("abc"), {"VT_I4", ""})   -> throws TypeMismatch
//   default_value({"VT_BSTR", ""})       -> ""
//
// Values are the JSON values of the line protocol; an object reference is
// {"dispatch": id, "interface": name}. Pure functions.
#pragma once

#include "runner_service/simulator/type_model.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace runner_service::simulator {

// The argument cannot be converted (DISP_E_TYPEMISMATCH).
class TypeMismatch : public std::runtime_error {
 public:
  TypeMismatch() : std::runtime_error("type mismatch") {}
};

bool is_reference(const nlohmann::ordered_json& value);
nlohmann::ordered_json coerce(const nlohmann::ordered_json& value, const ParamType& type);
nlohmann::ordered_json default_value(const ParamType& type);

}  // namespace runner_service::simulator
