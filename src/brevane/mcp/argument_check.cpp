/*
 * Checks a tool call's arguments one by one against the schema's properties and collects the
 * results in a new object. A name must be declared before its type is looked up, and the first bad
 * member ends the check with InvalidArgument, so the caller gets the whole checked object or
 * nothing.
 */
#include "brevane/mcp/argument_check.h"

#include "brevane/text/join.h"

#include <algorithm>
#include <vector>

namespace brevane::mcp {
namespace {

std::string declared_names(const Json& properties) {
  std::vector<std::string> names;
  for (const auto& [name, property] : properties.items()) names.push_back(name);
  return text::join(names, ", ");
}

// The value as the declared type holds it; InvalidArgument naming `name`.
Json typed_value(const std::string& name, const std::string& type, const Json& arguments) {
  const Json& value = arguments[name];
  if (type == "integer") return int_arg(arguments, name, 0);
  if (type == "boolean") return bool_arg(arguments, name, false);
  // Tested after integer and boolean, so a null for those types goes to int_arg or bool_arg
  // instead of being passed on here.
  if (value.is_null()) return value;  // passed on as none
  if (type == "string" && value.is_string()) return value;
  if (type == "object" && value.is_object()) return value;
  // An empty list passes, since all_of holds for no items; ["a", 1] is refused as not "a list of
  // strings".
  if (type == "array" && value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); })) {
    return value;
  }
  const char* expected = type == "string" ? "a string" : type == "object" ? "an object" : "a list of strings";
  throw InvalidArgument(name + " must be " + expected);
}

}  // namespace

Json checked_arguments(const Json& input_schema, const Json& arguments) {
  const Json& properties = input_schema.at("properties");
  Json checked = Json::object();
  for (const auto& [name, value] : arguments.items()) {
    if (!properties.contains(name)) {
      throw InvalidArgument("unknown argument '" + name + "' (the arguments are " + declared_names(properties) + ")");
    }
    checked[name] = typed_value(name, properties[name].at("type").get<std::string>(), arguments);
  }
  return checked;
}

}  // namespace brevane::mcp
