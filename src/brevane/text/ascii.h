// ASCII-only case and white-space rules for protocol and file-system texts
// (header names, URL schemes, host names, file suffixes, framing lines): only
// the letters A-Z change case and only the six ASCII white-space bytes
// " \t\n\v\f\r" are stripped; every other byte, UTF-8 sequences included,
// stays as it is. Python's str.lower and str.strip are brevane::text::lower
// and brevane::text::strip in unicode.h.
//
//   ascii_lower("Content-Type")      -> "content-type"
//   ascii_upper("app_dir")           -> "APP_DIR"
//   ascii_iequal("BIN", "bin")       -> true
//   ascii_strip(" 12\r\n")           -> "12"
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevane::text {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal once both sides are lowered by ascii_lower.
bool ascii_iequal(std::string_view a, std::string_view b);

// `text` without ASCII white space at both ends, or at its end only.
std::string ascii_strip(std::string_view text);
std::string ascii_rstrip(std::string_view text);
// Python's text.rstrip(characters): `text` without any of `characters` at
// its end, e.g. ascii_rstrip("http://h:1//", "/") -> "http://h:1".
std::string ascii_rstrip(std::string_view text, std::string_view characters);

}  // namespace brevane::text
