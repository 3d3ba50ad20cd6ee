/*
 * A header list is a vector searched from the front, so when a name repeats, the earliest entry
 * decides what a lookup returns.
 */
#include "brevane/net/wire/headers.h"

#include "brevane/text/ascii.h"

#include <algorithm>

namespace brevane::net {

bool header_name_equal(std::string_view a, std::string_view b) { return brevane::text::ascii_iequal(a, b); }

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return header_name_equal(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // The name was moved from above, so later duplicates are compared with the stored copy. The
  // erase starts behind that entry, which keeps this reference valid. Setting "a" to 9 in [A:1,
  // B:2, a:3] gives [a:9, B:2], with the new spelling.
  const std::string& kept = first->first;
  auto index = first - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + index + 1, entries_.end(),
                                [&](const Entry& e) { return header_name_equal(e.first, kept); }),
                 entries_.end());
}

void Headers::remove(std::string_view name) {
  // The name must not view a string inside this list, since entries shift while it is still being
  // compared.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return header_name_equal(e.first, name); }),
                 entries_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (header_name_equal(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace brevane::net
