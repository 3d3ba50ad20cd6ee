/*
 * Converts JSON arguments according to the parameter's variant type name. coerce passes variants
 * through, lets object types take null or a reference, and sends the scalar types it knows to
 * to_number, to_bool or to_text, which throw TypeMismatch for what they cannot convert. No state
 * is kept between calls.
 */
#include "runner_service/simulator/coercion.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"

#include <cmath>
#include <optional>
#include <string>

namespace runner_service::simulator {
namespace {

using Json = nlohmann::ordered_json;

// COM's VARIANT_BOOL true is -1 when read as a number.
constexpr int COM_TRUE = -1;

// stod skips leading white space and the loop allows trailing spaces, so "12 " gives 12 while
// "12x" gives nothing. Empty and out-of-range text make stod throw, which also gives nothing.
std::optional<double> parse_number(const std::string& text) {
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    while (used < text.size() && text[used] == ' ') ++used;
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Null counts as 0 and true as -1. Text that is not a number falls through to the throw, as arrays
// and objects do.
double to_number(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? COM_TRUE : 0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    if (auto n = parse_number(value.get<std::string>())) return *n;
  throw TypeMismatch();
}

// The words are tried before the number, in any letter case: "TRUE" is true, "0" is false, and
// "abc" throws from to_number.
bool to_bool(const Json& value) {
  if (value.is_string()) {
    std::string word = brevane::text::ascii_lower(value.get<std::string>());
    if (word == "true") return true;
    if (word == "false") return false;
  }
  return to_number(value) != 0;
}

// Integers are tested before numbers in general because is_number holds for them too; otherwise 12
// would be formatted as a float.
std::string to_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) return brevane::text::format_float(value.get<double>());
  throw TypeMismatch();
}

bool is_integer_vt(const std::string& vt) {
  return vt == "VT_I4" || vt == "VT_I2" || vt == "VT_I1" || vt == "VT_UI1" || vt == "VT_UI2" || vt == "VT_UI4" ||
         vt == "VT_INT" || vt == "VT_UINT" || vt == "VT_I8" || vt == "VT_USERDEFINED";
}

}  // namespace

bool is_reference(const Json& value) { return value.is_object() && value.contains("dispatch"); }

Json coerce(const Json& value, const ParamType& type) {
  const std::string& vt = type.vt;
  if (vt == "VT_VARIANT" || vt.empty()) return value;
  if (vt == "VT_DISPATCH" || vt == "VT_UNKNOWN") {
    if (value.is_null() || is_reference(value)) return value;
    throw TypeMismatch();
  }
  // Containers are refused here, so the scalar conversions below see only null, booleans, numbers
  // and strings.
  if (is_reference(value) || value.is_array() || value.is_object()) throw TypeMismatch();
  if (is_integer_vt(vt)) {
    double number = std::nearbyint(to_number(value));  // COM rounds halves to even
    // stod can yield infinity or NaN from text, and casting those or an oversized value to int64
    // is undefined. The bound of 9.0e18 lies just under the int64 maximum of about 9.22e18.
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) throw TypeMismatch();
    return static_cast<std::int64_t>(number);
  }
  if (vt == "VT_R8" || vt == "VT_R4") return to_number(value);
  if (vt == "VT_BOOL") return to_bool(value);
  if (vt == "VT_BSTR") return to_text(value);
  // A type name not handled above keeps its scalar or null value unchanged.
  return value;
}

// Types outside these groups, object types and variants among them, start as null.
Json default_value(const ParamType& type) {
  const std::string& vt = type.vt;
  if (is_integer_vt(vt)) return 0;
  if (vt == "VT_R8" || vt == "VT_R4") return 0.0;
  if (vt == "VT_BOOL") return false;
  if (vt == "VT_BSTR") return "";
  return nullptr;
}

}  // namespace runner_service::simulator
