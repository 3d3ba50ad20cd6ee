/*
 * Changes case and strips white space byte by byte with fixed ASCII ranges, so the process locale
 * has no influence and UTF-8 sequences pass through whole.
 */
#include "brevane/text/ascii.h"

#include <algorithm>

namespace brevane::text {
namespace {

constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Ranges of different length compare unequal, so a prefix does not match.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_strip(std::string_view text) {
  const auto first = text.find_first_not_of(ASCII_SPACE);
  // Empty or all-space text ends here; past this point both searches find a byte.
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(ASCII_SPACE) - first + 1));
}

std::string ascii_rstrip(std::string_view text) { return ascii_rstrip(text, ASCII_SPACE); }

std::string ascii_rstrip(std::string_view text, std::string_view characters) {
  const auto last = text.find_last_not_of(characters);
  // When every byte is stripped, npos becomes length 0; otherwise "ab//" with "/" has last 1 and
  // keeps 2 bytes.
  return std::string(text.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

}  // namespace brevane::text
