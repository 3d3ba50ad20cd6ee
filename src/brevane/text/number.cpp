#include "brevane/text/number.h"

#include "brevane/text/unicode.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace brevane::text {
namespace {

template <class Json>
std::int64_t safe_int_of(const Json& value, std::int64_t fallback) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.template get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.template get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.template get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const double number = std::trunc(value.template get<double>());
      // -2^63 and 2^63 are exact doubles; the int64 range is [-2^63, 2^63). NaN fails both tests.
      constexpr double LIMIT = 9223372036854775808.0;
      if (!(number >= -LIMIT && number < LIMIT)) return fallback;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::string: return parse_int(value.template get_ref<const std::string&>()).value_or(fallback);
    default: return fallback;
  }
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  const std::string trimmed = strip(text);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits = negative ? "-" : "";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (s[i - 1] == '_') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t _safe_int(const nlohmann::json& value, std::int64_t fallback) { return safe_int_of(value, fallback); }

std::int64_t _safe_int(const nlohmann::ordered_json& value, std::int64_t fallback) {
  return safe_int_of(value, fallback);
}

}  // namespace brevane::text
