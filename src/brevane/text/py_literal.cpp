/*
 * Turns a JSON value into Python literal text by walking it recursively: arrays and objects join
 * what py_literal gives for their items, string values and object keys go through py_text_literal,
 * and numbers are left to dumps.
 */
#include "brevane/text/py_literal.h"

#include "brevane/text/json_text.h"

#include <cstdio>

namespace brevane::text {

std::string py_text_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are picked for text like it's, which then needs no escape. Text holding both
  // kinds stays in single quotes, and its single quotes get a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string py_literal(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string:
      return py_text_literal(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      // A size above 1 means an item already follows the opening bracket, so the separator comes
      // before each item but the first.
      for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + py_literal(item);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items()) {
        out += (out.size() > 1 ? ", " : "") + py_text_literal(key) + ": " + py_literal(item);
      }
      return out + "}";
    }
    default:
      return brevane::text::dumps(value);  // numbers: decimal, floats as Python writes them
  }
}

}  // namespace brevane::text
