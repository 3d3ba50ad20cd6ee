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

#include "serve/foundation/id_index.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
    const std::size_t at = position(key);
    return at < entries_.size() ? &entries_[at].second : nullptr;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  // The position of `key` in iteration order, or size() when absent.
  std::size_t position(const Key& key) const {
    const std::uint32_t at = positions_.find(key, [this](std::uint32_t p) -> const Key& { return entries_[p].first; });
    return at == Positions::NONE ? entries_.size() : at;
  }

  // The value under `key`, created default-constructed at the end when new.
  Value& operator[](const Key& key) {
    if (const std::size_t at = position(key); at < entries_.size()) return entries_[at].second;
    Entry& added = entries_.emplace_back(key, Value{});
    positions_.insert(added.first, static_cast<std::uint32_t>(entries_.size() - 1));
    return added.second;
  }

  // Stores `value` under `key`; an existing entry keeps its position.
  void insert_or_assign(const Key& key, Value value) { (*this)[key] = std::move(value); }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    positions_.reserve(count);
  }
  // Gives back the room of entries never added.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  using Positions = IdIndex<Key, Hash>;

  std::vector<Entry> entries_;
  Positions positions_;  // entry positions by key
};

}  // namespace serve::kb
