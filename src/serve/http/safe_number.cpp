/*
 * Reads loosely typed JSON values as doubles, and rounds doubles by way of their decimal text.
 */
#include "serve/http/safe_number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace serve::api {

namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

double _safe_float(const nlohmann::ordered_json& value, double fallback) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view t = trim_blanks(value.get_ref<const std::string&>());
    // from_chars takes no leading plus sign, so "+3" is parsed as "3".
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    double d = 0.0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be a number: "1.5x" stops before the x and gives the fallback, as does
    // the out-of-range "1e999".
    if (ec != std::errc() || end != t.data() + t.size()) return fallback;
    return d;
  }
  return fallback;
}

double round_to(double value, int digits) {
  // Beyond 1e17 a double holds no fraction, and the text would not fit.
  if (!std::isfinite(value) || std::fabs(value) >= 1e17) return value;
  // Below 1e17 there are at most 17 digits before the point, so up to 44 decimals fit beside sign,
  // point and terminator.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::strtod(buffer, nullptr);
}

}  // namespace serve::api
