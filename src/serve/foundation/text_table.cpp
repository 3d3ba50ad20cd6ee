/*
 * A text is stored as its end offset in one shared buffer and starts where the text before it
 * ends; add extends buffer and offsets first, because the index is then given a view of the stored
 * copy.
 */
#include "serve/foundation/text_table.h"

#include <stdexcept>

namespace serve {

std::string_view TextTable::text(std::uint32_t id) const {
  // After "ab" and "cde", ends_ is {2, 5}, so id 1 views 3 bytes from offset 2.
  const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
  return std::string_view(texts_).substr(begin, ends_[id] - begin);
}

std::uint32_t TextTable::find(std::string_view key) const {
  return index_.find(key, [this](std::uint32_t id) { return text(id); });
}

std::pair<std::uint32_t, bool> TextTable::add(std::string_view key) {
  if (const std::uint32_t held = find(key); held != NONE) return {held, false};
  // Both limits are tested before anything changes, so this throw leaves the table as it was.
  if (texts_.size() + key.size() > NONE || ends_.size() >= NONE - 1) throw std::length_error("too many texts");
  texts_ += key;
  ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  const auto id = static_cast<std::uint32_t>(ends_.size() - 1);
  index_.insert(text(id), id);  // `key` may have viewed texts_ before it grew
  return {id, true};
}

void TextTable::shrink_to_fit() {
  texts_.shrink_to_fit();
  ends_.shrink_to_fit();
}

}  // namespace serve
