/*
 * Renders API nodes as one-line display text. _member_signature drives the work: it reads a node's
 * fields, takes the result type from _vt_name and each argument from parameter_text, which adds
 * the text of _enum_hint when a non-empty enum map was passed. member_signatures runs it over the
 * nodes of one member and joins the results. Gaps in the data come out as placeholders such as
 * "void", "?" or "arg".
 */
#include "serve/index/signature.h"

#include "brevane/text/unicode.h"

#include <algorithm>
#include <cstdint>

namespace serve::verify {
namespace {

bool is_empty_text(const kb::Json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

// Null, {} and "" all mean that no type was given. Another non-object, such as a number, is not
// falsy, so _vt_name shows it as "?" and not as "void".
bool is_falsy_object(const kb::Json& value) {
  return value.is_null() || (value.is_object() && value.empty()) || is_empty_text(value);
}

// Key order is precedence. A non-text value such as a number counts as set and is rendered through
// plain_text.
std::string first_set_text(const kb::Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const kb::Json& value = kb::field(object, key);
    if (!value.is_null() && !is_empty_text(value)) return kb::plain_text(value);
  }
  return {};
}

// The enum hint's sort number: an integer value, else 0 (a boolean too).
std::int64_t sort_value(const Node& node) {
  return kb::integer_value(kb::field(node, "value")).value_or(0);
}

std::string parameter_text(const kb::Json& parameter, const EnumMap* enums) {
  std::string name = kb::text_or_empty(kb::field(parameter, "name"));
  if (name.empty()) name = "arg";
  const kb::Json& type = kb::field(parameter, "type");
  std::string text = name + ": " + _vt_name(type);
  if (enums && !enums->empty()) text += _enum_hint(type, *enums);
  return text;
}

}  // namespace

std::string _vt_name(const kb::Json& type_object) {
  if (is_falsy_object(type_object)) return "void";
  if (!type_object.is_object()) return "?";
  std::string name = first_set_text(type_object, {"api_type", "name", "vt_name"});
  return name.empty() ? "?" : name;
}

std::string _enum_hint(const kb::Json& type_object, const EnumMap& enums, std::size_t limit) {
  if (!type_object.is_object() || type_object.empty()) return {};
  const kb::Json& typekind = kb::field(type_object, "typekind");
  if (!typekind.is_string() || typekind.get_ref<const std::string&>() != "enum") return {};
  std::string enum_name = kb::text_field(type_object, "api_type");
  if (enum_name.empty()) enum_name = kb::text_field(type_object, "name");
  if (enum_name.empty()) return {};
  // The name is lower-cased before the lookup, so the outer keys of `enums` must be lower case to
  // match.
  const EnumValues* values = enums.find(brevane::text::lower(enum_name));
  if (!values || values->empty()) return {};

  // Sorting pointers leaves the shared map untouched and copies no nodes; they point into `values`
  // and are used only within this call.
  std::vector<const Node*> ordered;
  ordered.reserve(values->size());
  for (const auto& [key, node] : *values) ordered.push_back(&node);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Node* a, const Node* b) { return sort_value(*a) < sort_value(*b); });

  std::string hint = " {";
  const std::size_t shown = std::min(limit, ordered.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) hint += ", ";
    hint += kb::text_or_empty(kb::field(*ordered[i], "name"));
    const kb::Json& value = kb::field(*ordered[i], "value");
    if (!value.is_null()) hint += "=" + kb::plain_text(value);
  }
  // The marker appears only when something was left out: with a limit of 10, twelve values give
  // ten and ", ..", while exactly ten give no marker.
  if (ordered.size() > limit) hint += ", ..";
  hint += "}";
  return hint;
}

std::string _member_signature(const Node& node, const EnumMap* enums) {
  const std::string owner = kb::text_or_empty(kb::field(node, "owner"));
  const std::string name = kb::text_or_empty(kb::field(node, "name"));
  const std::string kind = kb::text_or_empty(kb::field(node, "member_kind"));
  const std::string result = _vt_name(kb::field(node, "return_type"));
  const kb::Json& parameters = kb::field(node, "parameters");
  const bool has_parameters = parameters.is_array() && !parameters.empty();

  std::string text = owner + "." + name;
  // A method without parameters still gets "()", and a property that takes parameters gets the
  // call form too.
  if (kind == "method" || has_parameters) {
    text += "(";
    if (has_parameters) {
      bool first = true;
      for (const auto& parameter : parameters) {
        if (!first) text += ", ";
        first = false;
        text += parameter_text(parameter, enums);
      }
    }
    text += ")";
  }
  text += " -> " + result + "  [" + kind + "]";
  return text;
}

std::string member_signatures(const std::vector<Node>& nodes, const EnumMap* enums) {
  std::string joined;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) joined += " | ";
    joined += _member_signature(nodes[i], enums);
  }
  return joined;
}

}  // namespace serve::verify
