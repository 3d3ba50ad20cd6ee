// Python's separator.join(parts) for any range of texts.
//
//   join(std::vector<std::string>{"a", "", "b"}, ", ")   -> "a, , b"
//   join(std::span(names).first(3), " ")                  -> the first three
//
// Pure; safe from any thread.
#pragma once

#include <ranges>
#include <string>
#include <string_view>

namespace brevane::text {

// The parts in order with `separator` between each two, also around empty
// parts; the empty text for no parts.
template <std::ranges::input_range Parts>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace brevane::text
