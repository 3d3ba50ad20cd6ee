// Unicode helpers shared by every subsystem: UTF-8 <-> code points, full
// lower-casing as Python's str.lower does, character classes, and slicing by
// code point (Python's len() and s[a:b] count code points, not bytes).
//
// Invalid UTF-8 input is never an error: each bad byte decodes as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace brevane::text {

std::u32string to_code_points(std::string_view utf8);
std::string from_code_points(std::u32string_view code_points);
void append_code_point(std::string& out, char32_t code_point);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view utf8);
bool is_valid_utf8(std::string_view utf8);

// Full Unicode lower-casing (root locale, special casing and final sigma
// included), as Python's str.lower.
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);

std::size_t code_point_length(std::string_view utf8);
// Python's s[start:start+count] on code points; out-of-range parts are cut.
std::string slice(std::string_view utf8, std::size_t start,
                  std::size_t count = std::string_view::npos);

// Python's str.isalpha / str.isdigit / str.isalnum / str.isspace for one
// code point.
bool is_alpha(char32_t cp);
bool is_digit(char32_t cp);
bool is_alnum(char32_t cp);
bool is_space(char32_t cp);

// Python's str.strip() with no argument: Unicode white space at both ends.
std::string strip(std::string_view utf8);

}  // namespace brevane::text
