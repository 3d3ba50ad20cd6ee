// ASCII-only case rules for protocol and file-system texts (header names, URL
// schemes, host names, file suffixes): only the letters A-Z change; every
// other byte, UTF-8 sequences included, stays as it is. Python's str.lower
// is brevane::text::lower in unicode.h.
//
//   ascii_lower("Content-Type")      -> "content-type"
//   ascii_iequal("BIN", "bin")       -> true
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevane::text {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal once both sides are lowered by ascii_lower.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace brevane::text
