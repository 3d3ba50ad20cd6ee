/*
 * Writes JSON values the way Python's repr would show them, which gives the records their text for
 * feedback. printed_form dispatches on the JSON type and calls itself for the contents of arrays
 * and objects. Strings go through quoted, which picks the quote character and escapes what is not
 * printable. text_form differs only for a top-level string, which it returns bare.
 */
#include "brevane/records/printed_form.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

namespace brevane::records {
namespace {

// Python's str.isprintable for one code point: everything but the
// separators (the plain space excepted), controls, formats, surrogates,
// private use and unassigned code points.
bool printable(char32_t cp) {
  // Must come before the category switch, which rejects space separators as a class.
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escape(std::string& out, char32_t cp) {
  char buffer[16];
  if (cp < 0x100) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buffer;
}

std::string quoted(const std::string& utf8) {
  const bool has_single = utf8.find('\'') != std::string::npos;
  const bool has_double = utf8.find('"') != std::string::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", while text holding
  // both kinds stays in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : text::to_code_points(utf8)) {
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!printable(cp)) {
      append_escape(out, cp);
    } else {
      text::append_code_point(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string float_form(double value) {
  // Handled apart from format_float so that the non-finite values get Python's spellings.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return text::format_float(value);
}

}  // namespace

std::string printed_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Read as unsigned so that values above the signed 64-bit maximum do not turn negative.
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_form(value.get<double>());
    case Json::value_t::string:
      return quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += printed_form(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        // Keys are quoted like string values, so {"a": [1, null]} gives {'a': [1, None]}.
        out += quoted(key) + ": " + printed_form(member);
        first = false;
      }
      return out + "}";
    }
    case Json::value_t::binary:
      break;
  }
  // Reached by binary values only, as the other types return inside the switch.
  return text::dumps(value);
}

std::string text_form(const Json& value) {
  // Strings nested in an array or object keep their quotes: "a" gives a, but ["a"] gives ['a'].
  return value.is_string() ? value.get<std::string>() : printed_form(value);
}

}  // namespace brevane::records
