// A hash map that iterates in first-insertion order, for the knowledge-base
// maps whose order is part of what they answer (types, enumerations,
// application-constant groups).
//
//   OrderedMap<std::string, int> m;
//   m.insert_or_assign("b", 1); m.insert_or_assign("a", 2);
//   m.insert_or_assign("b", 3);   // replaces in place: iteration gives b=3, a=2
//
// Lookups are one hash probe into a flat table of entry positions; each key
// is stored once. Entries are never removed. Not thread-safe for writers;
// concurrent readers of an unchanging map are fine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace serve::kb {

template <class Key, class Value, class Hash = std::hash<Key>>
class OrderedMap {
 public:
  using Entry = std::pair<Key, Value>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // The value under `key`, or nullptr.
  const Value* find(const Key& key) const {
    const std::uint32_t* slot = slot_of(key);
    return slot && *slot != EMPTY ? &entries_[*slot].second : nullptr;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  // The position of `key` in iteration order, or size() when absent.
  std::size_t position(const Key& key) const {
    const std::uint32_t* slot = slot_of(key);
    return slot && *slot != EMPTY ? *slot : entries_.size();
  }

  // The value under `key`, created default-constructed at the end when new.
  Value& operator[](const Key& key) {
    if (const std::uint32_t* slot = slot_of(key); slot && *slot != EMPTY) return entries_[*slot].second;
    entries_.emplace_back(key, Value{});
    index_last();
    return entries_.back().second;
  }

  // Stores `value` under `key`; an existing entry keeps its position.
  void insert_or_assign(const Key& key, Value value) { (*this)[key] = std::move(value); }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Gives back the room of entries never added.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

  // The slot holding `key`'s position, else the empty slot where it would
  // go; nullptr while the table is empty.
  const std::uint32_t* slot_of(const Key& key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == EMPTY || entries_[slots_[i]].first == key) return &slots_[i];
    }
  }

  void place(std::uint32_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Hash{}(entries_[position].first) & mask;
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = position;
  }

  // Indexes the entry just added, growing the table to keep it at most half full.
  void index_last() {
    if (entries_.size() * 2 > slots_.size()) {
      slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), EMPTY);
      for (std::size_t p = 0; p + 1 < entries_.size(); ++p) place(static_cast<std::uint32_t>(p));
    }
    place(static_cast<std::uint32_t>(entries_.size() - 1));
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry positions, EMPTY where none; a power of two long
};

}  // namespace serve::kb
