#include "serve/retrieval/env.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace serve::semantic_search {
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
    if (i == 0 || i + 1 == digits.size() || !is_digit(digits[i - 1]) || !is_digit(digits[i + 1])) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<double> parse_float(std::string_view raw) {
  const std::string trimmed = brevane::text::strip(raw);
  std::string_view text = trimmed;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = brevane::text::lower(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // [digits][.digits][(e|E)[sign]digits], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  const auto scan_digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '_')) ++i;
    for (std::size_t j = start; j < i; ++j) mantissa_digits += is_digit(text[j]) ? 1 : 0;
    return i - start;
  };
  scan_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    scan_digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t before = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '_')) ++i;
    if (i == before) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // Underscores are only allowed between digits of one digit run.
  std::string cleaned;
  std::size_t run_start = 0;
  for (std::size_t j = 0; j <= text.size(); ++j) {
    if (j == text.size() || !(is_digit(text[j]) || text[j] == '_')) {
      const auto run = without_underscores(text.substr(run_start, j - run_start));
      if (!run) return std::nullopt;
      cleaned += *run;
      if (j < text.size()) cleaned.push_back(text[j]);
      run_start = j + 1;
    }
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (end != cleaned.data() + cleaned.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero, as Python's float does;
    // strtod reports exactly those (the text is plain ASCII decimal here).
    value = std::strtod(cleaned.c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::int64_t _env_int(const std::string& name, std::int64_t fallback) {
  return serve::config::_env_int(brevane::runtime::process_env, name, fallback);
}

double _env_float(const std::string& name, double fallback) {
  const auto value = brevane::runtime::process_env(name);
  if (!value) return fallback;
  return parse_float(*value).value_or(fallback);
}

bool switch_value_on(std::string_view value) {
  const std::string word = brevane::text::lower(brevane::text::strip(value));
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

bool _env_on(const std::string& name, bool fallback) {
  const auto value = brevane::runtime::process_env(name);
  if (!value) return fallback;
  return switch_value_on(*value);
}

double _safe_float(const kb::Json& value, double fallback) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float(value.get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

}  // namespace serve::semantic_search
