// A text broken into lines that fit a width, for table cells that cannot
// wrap by themselves.
//
//   wrap_to_width("a long detail", 40, measure)   // {"a long", "detail"}, as measure counts pixels
//
// Breaks at blanks; a word wider than the width alone is broken between
// characters (never inside a UTF-8 sequence). Pure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brevane::tray {

using Measure = std::function<int(const std::string&)>;

// At least one line; every line that holds more than one character fits.
std::vector<std::string> wrap_to_width(const std::string& text, int width, const Measure& measure);

}  // namespace brevane::tray
