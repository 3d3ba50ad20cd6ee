/*
 * Reads numbers from text and JSON values under Python's rules. parse_int and parse_float strip
 * the text, take off the sign and check the form by hand, because the standard conversion
 * functions know nothing of underscores, and only then convert the cleaned digits. The JSON
 * helpers are templates shared by both JSON types; they convert numbers directly, hand strings to
 * the two parsers and use the fallback when nothing fits. round_to works separately, by printing
 * and reading back.
 */
#include "brevane/text/number.h"

#include "brevane/text/unicode.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace brevane::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes the underscores of `digits` when each sits between two digits;
// nothing when one does not.
std::optional<std::string> without_underscores(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c != '_') {
      out.push_back(c);
      continue;
    }
    // Both neighbours must be digits, so "1_000" becomes "1000" while "1__0", "_1" and "1_" give
    // nothing.
    if (i == 0 || i + 1 == digits.size() || !is_digit(digits[i - 1]) || !is_digit(digits[i + 1])) return std::nullopt;
  }
  return out;
}

// [digits][.digits][(e|E)[sign]digits] with at least one mantissa digit;
// underscores may stand among the digits (checked later).
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  const auto scan_digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '_')) ++i;
    // Only real digits count, so a mantissa made of underscores or a lone point is refused below,
    // while "5." and ".5" pass.
    for (std::size_t j = start; j < i; ++j) mantissa_digits += is_digit(text[j]) ? 1 : 0;
  };
  scan_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    scan_digits();
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t before = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '_')) ++i;
    // An exponent such as "e_" gets past this test and is refused later by
    // without_digit_run_underscores.
    if (i == before) return false;
  }
  return i == text.size();
}

// The text without its underscores; nothing when one does not sit between
// two digits of one digit run.
std::optional<std::string> without_digit_run_underscores(std::string_view text) {
  std::string cleaned;
  std::size_t run_start = 0;
  // Runs one step past the end so that the last digit run is flushed too. "1_0.5" is cleaned as
  // "10", ".", "5", while in "1_.5" the run "1_" ends in an underscore and the whole text is
  // refused.
  for (std::size_t j = 0; j <= text.size(); ++j) {
    if (j == text.size() || !(is_digit(text[j]) || text[j] == '_')) {
      const auto run = without_underscores(text.substr(run_start, j - run_start));
      if (!run) return std::nullopt;
      cleaned += *run;
      if (j < text.size()) cleaned.push_back(text[j]);
      run_start = j + 1;
    }
  }
  return cleaned;
}

// The value of a plain ASCII decimal float text.
std::optional<double> decimal_value(const std::string& text) {
  double value = 0.0;
  // from_chars leaves `value` untouched when the result is out of range, which is why that case
  // needs a second conversion.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero, as Python's float does;
    // strtod reports exactly those.
    return std::strtod(text.c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

template <class Json>
std::int64_t safe_int_of(const Json& value, std::int64_t fallback) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.template get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.template get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.template get<std::uint64_t>();
      // Casting a larger unsigned number would turn it negative, so it gives the fallback.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const double number = std::trunc(value.template get<double>());
      // -2^63 and 2^63 are exact doubles; the int64 range is [-2^63, 2^63). NaN fails both tests.
      constexpr double LIMIT = 9223372036854775808.0;
      // The range test must precede the cast, since converting a double that does not fit is
      // undefined behaviour.
      if (!(number >= -LIMIT && number < LIMIT)) return fallback;
      return static_cast<std::int64_t>(number);
    }
    // Strings follow the stricter rule of parse_int: the number 2.5 gives 2, but the text "2.5"
    // gives the fallback.
    case Json::value_t::string: return parse_int(value.template get_ref<const std::string&>()).value_or(fallback);
    default: return fallback;
  }
}

template <class Json>
double safe_float_of(const Json& value, double fallback) {
  if (value.is_boolean()) return value.template get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.template get<double>();
  // The fallback covers only texts that do not parse; "nan" and "inf" do parse and come through as
  // NaN and infinity.
  if (value.is_string()) return parse_float(value.template get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  // `trimmed` owns the characters that `s` views, so it has to live as long as `s`.
  const std::string trimmed = strip(text);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Ruling out a leading underscore here also makes the s[i - 1] lookup in the loop valid.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  // The minus sign is converted together with the digits, because -9223372036854775808 fits in 64
  // bits but its positive counterpart does not. A plus sign is dropped, as from_chars does not
  // accept one.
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
  // Overflow shows up as an error code here and gives nothing rather than a clamped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t _safe_int(const nlohmann::json& value, std::int64_t fallback) { return safe_int_of(value, fallback); }

std::int64_t _safe_int(const nlohmann::ordered_json& value, std::int64_t fallback) {
  return safe_int_of(value, fallback);
}

std::optional<double> parse_float(std::string_view raw) {
  const std::string trimmed = strip(raw);
  std::string_view text = trimmed;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = lower(text);
  // The words are compared after the sign is removed, so "-Inf" and "+infinity" work as well.
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_float(text)) return std::nullopt;
  const auto cleaned = without_digit_run_underscores(text);
  if (!cleaned) return std::nullopt;
  const auto value = decimal_value(*cleaned);
  if (!value) return std::nullopt;
  // Negating the finished value keeps the sign of zero: "-0" gives -0.0.
  return negative ? -*value : *value;
}

double _safe_float(const nlohmann::json& value, double fallback) { return safe_float_of(value, fallback); }

double _safe_float(const nlohmann::ordered_json& value, double fallback) { return safe_float_of(value, fallback); }

double round_to(double value, int digits) {
  // Beyond 1e17 a double holds no fraction, and the text would not fit.
  if (!std::isfinite(value) || std::fabs(value) >= 1e17) return value;
  // Below 1e17 there are at most 17 digits before the point; with sign, point and terminator that
  // leaves room for 44 decimals, so `digits` should stay between 0 and 44.
  char buffer[64];
  // Printing rounds from the exact binary value: 2.675 is stored slightly below that, so two
  // decimals give "2.67".
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::strtod(buffer, nullptr);
}

}  // namespace brevane::text
