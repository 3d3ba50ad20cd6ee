// Splitting text into lines the two ways Python does it.
//
//   splitlines(U"a\r\nb\u2028c\n")            -> {U"a", U"b", U"c"}
//   split_universal_lines("x\ry\r\nz\n")      -> {"x", "y", "z"}
//
// Both hand out views into the text, which must outlive them, and neither
// gives an empty last line for a text that ends with a break. Stateless; safe
// from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace brevane::text {

// Python's str.splitlines(): breaks at \n, \r, \r\n, \v, \f, \x1c, \x1d,
// \x1e, U+0085, U+2028 and U+2029.
std::vector<std::u32string_view> splitlines(std::u32string_view text);

// Universal newlines, as a file read in Python's text mode: breaks at \n,
// \r\n and a lone \r only.
std::vector<std::string_view> split_universal_lines(std::string_view text);

}  // namespace brevane::text
