// Lenient integer parsing with the rules of Python's int(text): surrounding
// white space, one leading sign, single underscores between digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevane::text {

// The integer, or nothing for any other text ("2.5", "1e6", "0x10", "").
// Values beyond 64 bits are nothing as well.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace brevane::text
