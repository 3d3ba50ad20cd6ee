/*
 * Reads loosely typed JSON values without throwing on a missing key or an unexpected type. Lookups
 * go through field(), which answers with a shared null, and the other helpers turn values into
 * text or integers.
 */
#include "serve/index/kb_file.h"

#include "brevane/text/json_text.h"

#include <limits>

namespace serve::kb {
namespace {

// A static object, so field() can return a reference that never dangles.
const Json& null_json() {
  static const Json null;
  return null;
}

}  // namespace

std::string plain_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return brevane::text::format_float(value.get<double>());
    default: return brevane::text::dumps(value);
  }
}

std::string text_or_empty(const Json& value) { return value.is_null() ? std::string() : plain_text(value); }

const Json& field(const Json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

// Does not convert: a number 5 gives empty text here, while plain_text gives "5".
std::string text_field(const Json& value, std::string_view key) {
  const Json& item = field(value, key);
  return item.is_string() ? item.get<std::string>() : std::string();
}

std::optional<std::int64_t> integer_value(const Json& value) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Tested first because is_number_integer() is also true for unsigned values. Anything above the
  // signed maximum is clamped: 9223372036854775808 becomes 9223372036854775807. Floats such as 3.0
  // and booleans give no value.
  if (value.is_number_unsigned()) {
    const auto big = value.get<std::uint64_t>();
    return big > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(big);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace serve::kb
