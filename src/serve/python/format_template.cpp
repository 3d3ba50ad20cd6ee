#include "serve/python/format_template.h"

#include "serve/python/refused_attributes.h"

namespace serve::python {

namespace {

// The field name that starts at `start`: it ends where str.format ends it,
// at "}", ":", "!" or "{", and a "[...]" key is read whole (a ":" or "!"
// inside it does not end the name).
std::string_view field_name_at(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '}' || c == ':' || c == '!' || c == '{') break;
    if (c == '[') {
      end = text.find(']', end);
      if (end == std::string_view::npos) return text.substr(start);
    }
    ++end;
  }
  return text.substr(start, end - start);
}

// The text of `field` from `from` up to `to` (npos: to its end).
std::string_view part_of(std::string_view field, std::size_t from, std::size_t to) {
  return field.substr(from, to == std::string_view::npos ? to : to - from);
}

// Whether the lookups of one field name reach a refused attribute or item.
bool reads_refused(std::string_view field) {
  const std::size_t first_end = field.find_first_of(".[");
  if (refuses_field_part(FieldPart::Argument, part_of(field, 0, first_end))) return true;
  for (std::size_t at = first_end; at < field.size();) {
    const bool attribute = field[at] == '.';
    const std::size_t end = attribute ? field.find_first_of(".[", at + 1) : field.find(']', at);
    if (refuses_field_part(attribute ? FieldPart::Attribute : FieldPart::Item, part_of(field, at + 1, end))) {
      return true;
    }
    at = attribute || end == std::string_view::npos ? end : end + 1;
  }
  return false;
}

}  // namespace

bool refuses_field_part(FieldPart part, std::string_view name) {
  return part == FieldPart::Attribute ? is_refused_attribute(name) : name.starts_with('_');
}

std::optional<std::string> refused_template_field(std::string_view format_template) {
  for (std::size_t open = format_template.find('{'); open != std::string_view::npos;
       open = format_template.find('{', open + 1)) {
    const std::string_view field = field_name_at(format_template, open + 1);
    if (reads_refused(field)) return std::string(field);
  }
  return std::nullopt;
}

}  // namespace serve::python
