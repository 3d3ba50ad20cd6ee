// The lookups of a str.format template: a field "{0.Name[key]}" reads the
// attribute Name of argument 0 and then its item "key"; the first part of a
// field is an item of the keyword arguments (or of format_map's mapping).
// Finds the first field whose lookups the sandbox refuses: an attribute
// refused by is_refused_attribute, or an argument or item whose name starts
// with "_".
//
//   refused_template_field("{0.Count} of {1}")          -> nullopt
//   refused_template_field("{0.__class__}")             -> "0.__class__"
//   refused_template_field("{0:{1.tb_frame}}")          -> "1.tb_frame"
//
// Every "{" is read as the start of a field, escaped ones and those inside a
// format spec included: a stray literal brace can only make the check stricter.
// The runner applies the same rule to each part of a field when a template
// method runs (refuses_field_part), with the interpreter's own reading of
// the template.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serve::python {

std::optional<std::string> refused_template_field(std::string_view format_template);

// One lookup of a field: its first part names an argument (or a key of
// format_map's mapping), then come attributes (".name") and items ("[key]").
enum class FieldPart { Argument, Attribute, Item };

// Whether the sandbox refuses that lookup: an argument or item whose name
// starts with "_", an attribute refused by is_refused_attribute.
bool refuses_field_part(FieldPart part, std::string_view name);

}  // namespace serve::python
