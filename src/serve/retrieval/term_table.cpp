/*
 * Numbers distinct terms from 0 in order of first addition and finds them again by hash. The terms
 * lie back to back in texts_, ends_ holds where each one stops, and slots_ is an open-addressing
 * index whose entries are id + 1, with 0 for a free slot. add grows the index before it probes,
 * since slot_of stops only at a match or a free slot.
 */
#include "serve/retrieval/term_table.h"

#include <functional>
#include <stdexcept>

namespace serve::semantic_search {
namespace {

// At most half the slots are taken, so probe runs stay short.
constexpr std::size_t MIN_SLOTS = 16;

std::size_t hash_of(std::string_view term) { return std::hash<std::string_view>{}(term); }

std::size_t slots_for(std::size_t terms) {
  std::size_t slots = MIN_SLOTS;
  while (slots < 2 * terms) slots *= 2;
  return slots;
}

}  // namespace

std::string_view TermTable::text(std::uint32_t id) const {
  // With "top" and "part" added, ends_ is {3, 7}, so id 1 covers the four bytes from 3 on.
  const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
  return std::string_view(texts_).substr(begin, ends_[id] - begin);
}

std::size_t TermTable::slot_of(std::string_view term, std::size_t hash) const {
  // The mask stands in for a modulo only because slot counts are powers of two.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0 || text(held - 1) == term) return slot;
  }
}

std::uint32_t TermTable::find(std::string_view term) const {
  if (slots_.empty()) return NONE;
  const std::uint32_t held = slots_[slot_of(term, hash_of(term))];
  return held == 0 ? NONE : held - 1;
}

std::pair<std::uint32_t, bool> TermTable::add(std::string_view term) {
  if (2 * (ends_.size() + 1) > slots_.size()) rehash(slots_for(ends_.size() + 1));
  const std::size_t slot = slot_of(term, hash_of(term));
  if (slots_[slot] != 0) return {slots_[slot] - 1, false};
  // Checked before anything is appended, so a throw leaves the terms unchanged; offsets and id + 1
  // must fit 32 bits.
  if (texts_.size() + term.size() > NONE || ends_.size() >= NONE - 1) throw std::length_error("too many terms");
  texts_ += term;
  ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  const auto id = static_cast<std::uint32_t>(ends_.size() - 1);
  slots_[slot] = id + 1;
  return {id, true};
}

void TermTable::rehash(std::size_t slot_count) {
  slots_ = std::vector<std::uint32_t>(slot_count, 0);  // a new vector: assign would keep the old capacity
  const std::size_t mask = slot_count - 1;
  for (std::uint32_t id = 0; id < ends_.size(); ++id) {
    std::size_t slot = hash_of(text(id)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = id + 1;
  }
}

void TermTable::shrink_to_fit() {
  texts_.shrink_to_fit();
  ends_.shrink_to_fit();
  if (slots_.size() > slots_for(ends_.size())) rehash(slots_for(ends_.size()));
}

}  // namespace serve::semantic_search
