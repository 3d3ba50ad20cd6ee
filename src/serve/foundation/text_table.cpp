#include "serve/foundation/text_table.h"

#include <functional>
#include <stdexcept>

namespace serve {
namespace {

// At most half the slots are taken, so probe runs stay short.
constexpr std::size_t MIN_SLOTS = 16;

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::size_t slots_for(std::size_t texts) {
  std::size_t slots = MIN_SLOTS;
  while (slots < 2 * texts) slots *= 2;
  return slots;
}

}  // namespace

std::string_view TextTable::text(std::uint32_t id) const {
  const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
  return std::string_view(texts_).substr(begin, ends_[id] - begin);
}

std::size_t TextTable::slot_of(std::string_view key, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0 || text(held - 1) == key) return slot;
  }
}

std::uint32_t TextTable::find(std::string_view key) const {
  if (slots_.empty()) return NONE;
  const std::uint32_t held = slots_[slot_of(key, hash_of(key))];
  return held == 0 ? NONE : held - 1;
}

std::pair<std::uint32_t, bool> TextTable::add(std::string_view key) {
  if (2 * (ends_.size() + 1) > slots_.size()) rehash(slots_for(ends_.size() + 1));
  const std::size_t slot = slot_of(key, hash_of(key));
  if (slots_[slot] != 0) return {slots_[slot] - 1, false};
  if (texts_.size() + key.size() > NONE || ends_.size() >= NONE - 1) throw std::length_error("too many texts");
  texts_ += key;
  ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  const auto id = static_cast<std::uint32_t>(ends_.size() - 1);
  slots_[slot] = id + 1;
  return {id, true};
}

void TextTable::rehash(std::size_t slot_count) {
  slots_ = std::vector<std::uint32_t>(slot_count, 0);  // a new vector: assign would keep the old capacity
  const std::size_t mask = slot_count - 1;
  for (std::uint32_t id = 0; id < ends_.size(); ++id) {
    std::size_t slot = hash_of(text(id)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = id + 1;
  }
}

void TextTable::shrink_to_fit() {
  texts_.shrink_to_fit();
  ends_.shrink_to_fit();
  if (slots_.size() > slots_for(ends_.size())) rehash(slots_for(ends_.size()));
}

}  // namespace serve
