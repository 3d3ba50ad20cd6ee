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

// Whether the lookups of one field name reach a refused attribute or item.
bool reads_refused(std::string_view field) {
  const std::size_t first_end = field.find_first_of(".[");
  if (field.substr(0, first_end).starts_with('_')) return true;
  std::size_t at = first_end;
  while (at < field.size()) {
    if (field[at] == '.') {
      const std::size_t end = field.find_first_of(".[", at + 1);
      if (is_refused_attribute(field.substr(at + 1, end == std::string_view::npos ? end : end - at - 1))) return true;
      at = end;
    } else {  // "[key]"
      const std::size_t close = field.find(']', at);
      if (field.substr(at + 1, close == std::string_view::npos ? close : close - at - 1).starts_with('_')) return true;
      at = close == std::string_view::npos ? close : close + 1;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> refused_template_field(std::string_view format_template) {
  for (std::size_t open = format_template.find('{'); open != std::string_view::npos;
       open = format_template.find('{', open + 1)) {
    const std::string_view field = field_name_at(format_template, open + 1);
    if (reads_refused(field)) return std::string(field);
  }
  return std::nullopt;
}

}  // namespace serve::python
