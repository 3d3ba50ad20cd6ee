// A hash map that iterates in first-insertion order, for the knowledge-base
// maps whose order is part of what they answer (types, enumerations,
// application-constant groups).
//
//   OrderedMap<std::string, int> m;
//   m.insert_or_assign("b", 1); m.insert_or_assign("a", 2);
//   m.insert_or_assign("b", 3);   // replaces in place: iteration gives b=3, a=2
//
// Lookups are one hash probe. Entries are never removed. Not thread-safe for
// writers; concurrent readers of an unchanging map are fine.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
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
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const Key& key) const { return positions_.count(key) != 0; }

  // The value under `key`, created default-constructed at the end when new.
  Value& operator[](const Key& key) {
    auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, Value{});
    return entries_[it->second].second;
  }

  // Stores `value` under `key`; an existing entry keeps its position.
  void insert_or_assign(const Key& key, Value value) { (*this)[key] = std::move(value); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<Key, std::size_t, Hash> positions_;
};

}  // namespace serve::kb
