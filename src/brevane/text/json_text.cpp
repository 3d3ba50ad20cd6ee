/*
 * Writes JSON values as text, reads them back and trims them. The writing path runs from dumps
 * through dump_with to a Writer, which walks the value recursively and appends to one string, with
 * format_float and append_quoted producing the numbers and strings. The reading path,
 * parse_json_text, checks nesting depth on the raw text before the library builds anything, which
 * keeps the recursive walks over the result shallow. bounded_copy makes its own recursive walk, in
 * which all levels draw on one shared byte budget.
 */
#include "brevane/text/json_text.h"

#include "brevane/text/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brevane::text {
namespace {

// Holds references to the style and the output, so both must outlive it; dump_with uses it within
// a single statement. write and the two container methods call each other once per nesting level,
// so stack use grows with the depth of the value.
template <typename Json>
class Writer {
 public:
  Writer(const JsonStyle& style, std::string& out) : style_(style), out_(out) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::null: out_ += "null"; break;
      case nlohmann::json::value_t::boolean: out_ += value.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: out_ += std::to_string(value.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(value.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: out_ += format_float(value.template get<double>()); break;
      case nlohmann::json::value_t::string: out_ += quote(value.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::array: write_array(value, depth); break;
      case nlohmann::json::value_t::object: write_object(value, depth); break;
      // These two kinds have no JSON text, so null stands in and the output remains valid JSON.
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded: out_ += "null"; break;
    }
  }

 private:
  void newline(int depth) {
    // A negative indent means single-line output, where the separators alone provide the spacing.
    if (style_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(style_.indent * depth), ' ');
  }

  void write_array(const Json& value, int depth) {
    // Returning early keeps an empty array as "[]" in indented styles too, instead of spreading
    // the brackets over two lines.
    if (value.empty()) { out_ += "[]"; return; }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out_ += style_.item_separator;
      first = false;
      newline(depth + 1);
      write(item, depth + 1);
    }
    // The closing bracket goes back to the depth of the container itself, one level left of its
    // items.
    newline(depth);
    out_ += ']';
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) { out_ += "{}"; return; }
    out_ += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out_ += style_.item_separator;
      first = false;
      newline(depth + 1);
      out_ += quote(it.key());
      out_ += style_.key_separator;
      write(it.value(), depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  const JsonStyle& style_;
  std::string& out_;
};

template <typename Json>
std::string dump_with(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer<Json>(style, out).write(value, 0);
  return out;
}

}  // namespace

std::string dumps(const nlohmann::json& value, const JsonStyle& style) { return dump_with(value, style); }
std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style) { return dump_with(value, style); }
// The writer follows the value's own iteration order: nlohmann::json yields its keys sorted,
// ordered_json in the order they were inserted.
std::string pretty(const nlohmann::json& value) { return dumps(value, JsonStyle::indented(2)); }
std::string pretty(const nlohmann::ordered_json& value) { return dumps(value, JsonStyle::indented(2)); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // -0.0 == 0.0 holds, so only signbit can tell the two zeros apart and keep the sign.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "1.2345e+01".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  // atoi accepts the sign and leading zero that to_chars writes, so "+01" becomes 1 and "-05"
  // becomes -5.
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mantissa) if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // From here on the number is its digits without a point plus an exponent. 12.5 arrives as
  // "1.25e+01", so digits are "125", the exponent is 1 and two digits stand before the point.
  if (exponent >= -4 && exponent < 16) {
    int point = exponent + 1;  // digits before the decimal point
    // Small values need zeros after the point: 0.00012 has digits "12" and exponent -4, so point
    // is -3 and "0." + "000" + "12" results.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // Whole numbers are filled up with zeros and keep a ".0" so that they still read as floats:
      // 1200 has digits "12" and point 4, giving "1200.0".
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  // Exponent form leaves out the point for a single digit, so 1e-05 is not written as "1.e-05".
  // The exponent is padded to at least two digits, and longer ones such as e+100 stay whole.
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_text;
  return out;
}

// Copies unescaped stretches in one piece and stops only at bytes that need an escape. `utf8` must
// not view into `out`, because appending can move the buffer of `out`.
void append_quoted(std::string& out, std::string_view utf8) {
  // Starts over with the repaired text. This ends after one extra call only because sanitize_utf8
  // returns valid UTF-8.
  if (!is_valid_utf8(utf8)) return append_quoted(out, sanitize_utf8(utf8));
  out += '"';
  std::size_t copied = 0;  // bytes of utf8 already in out
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Without the unsigned cast, bytes of multi-byte characters could be negative, fall below 0x20
    // and be escaped as control characters.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    // Writes the stretch before the special byte, then skips that byte itself. For a"b this
    // appends a, then the escape, and the append after the loop adds b.
    out.append(utf8, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      }
    }
  }
  out.append(utf8, copied);
  out += '"';
}

std::string quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

std::optional<std::size_t> first_too_deep_bracket(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and expose later
      // brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Bracket kinds are not matched against each other, since only the depth matters here and
      // the parser rejects mismatches.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text) {
  // The depth test has to come before the parse, so that no over-deep value is ever built, copied
  // or destroyed.
  if (text.starts_with("\xEF\xBB\xBF") || first_too_deep_bracket(text)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into nullopt.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return std::string(utf8);
  // utf8[cut] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character and moves left, so "я" (two bytes) limited to 1 gives the empty text.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return std::string(utf8.substr(0, cut));
}

namespace {

// Every container costs at least two bytes of the budget, so the recursion
// is as deep as the budget allows at most, whatever the value's own depth.
nlohmann::ordered_json bounded_part(const nlohmann::ordered_json& value, std::size_t& budget) {
  using Json = nlohmann::ordered_json;
  if (value.is_string()) {
    // Two bytes are set aside for the quotes. Escapes are not counted, which is one reason the
    // budget is approximate.
    std::string text = utf8_prefix(value.get_ref<const std::string&>(), budget > 2 ? budget - 2 : 0);
    // Each subtraction is capped at what is left, because the unsigned budget would otherwise wrap
    // to a huge number and lift the limit.
    budget -= std::min(budget, text.size() + 2);
    return text;
  }
  if (!value.is_structured()) {
    // Numbers, booleans and null cannot be cut, so they are copied whole even when they exceed
    // what remains.
    budget -= std::min(budget, dumps(value).size());
    return value;
  }
  Json out = value.is_array() ? Json::array() : Json::object();
  budget -= std::min<std::size_t>(budget, 2);
  // For [1, 2, 3, [4]] with budget 4, the brackets take 2 and the items 1 and 2 take one each, so
  // the loop stops before 3.
  for (auto it = value.begin(); it != value.end() && budget > 0; ++it) {
    if (value.is_array()) {
      out.push_back(bounded_part(*it, budget));
    } else {
      const std::string key = utf8_prefix(it.key(), budget);
      // The 3 covers two quotes and a colon. The budget may reach 0 here, and the value is still
      // added, with a string cut to empty and a container left without members.
      budget -= std::min(budget, key.size() + 3);
      out[key] = bounded_part(it.value(), budget);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json bounded_copy(const nlohmann::ordered_json& value, std::size_t budget) {
  return bounded_part(value, budget);
}

bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return false;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !value.empty();
    default: return false;
  }
}

}  // namespace brevane::text
