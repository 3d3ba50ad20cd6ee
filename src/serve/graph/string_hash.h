// Transparent hashing so maps keyed by std::string take std::string_view
// lookups without building a key.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serve::graph_search {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace serve::graph_search
