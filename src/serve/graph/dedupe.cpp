/*
 * Filters a list down to its first non-empty occurrences, using a set of names already seen.
 */
#include "serve/graph/dedupe.h"

#include <string_view>
#include <unordered_set>

namespace serve::graph_search {

std::vector<std::string> _dedupe(const std::vector<std::string>& seq) {
  std::vector<std::string> out;
  // The views refer to strings in seq, which stay put, unlike those in the growing out.
  std::unordered_set<std::string_view> seen;
  for (const auto& item : seq) {
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace serve::graph_search
