// A hash map that iterates in first-insertion order, for the knowledge-base
// maps whose order is part of what they answer (types, enumerations,
// application-constant groups).
//
//   OrderedMap<std::string, int> m;
//   m.insert_or_assign("b", 1); m.insert_or_assign("a", 2);
//   m.insert_or_assign("b", 3);   // replaces in place: iteration gives b=3, a=2
//
// Lookups are one hash probe; each key is stored once. Entries are never
// removed. Not thread-safe for writers; concurrent readers of an unchanging
// map are fine.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace serve::kb {

template <class Key, class Value, class Hash = std::hash<Key>>
class OrderedMap {
 public:
  using Entry = std::pair<Key, Value>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  // The positions refer to this map's own entries, so a copy or move builds them anew.
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { index_all(); }
  OrderedMap(OrderedMap&& other) noexcept : entries_(std::move(other.entries_)) { index_all(); }
  OrderedMap& operator=(OrderedMap other) noexcept {
    entries_ = std::move(other.entries_);
    index_all();
    return *this;
  }

  // The value under `key`, or nullptr.
  const Value* find(const Key& key) const {
    auto it = positions_.find(Probe{&key});
    return it == positions_.end() ? nullptr : &entries_[it->index].second;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }

  // The value under `key`, created default-constructed at the end when new.
  Value& operator[](const Key& key) {
    if (auto it = positions_.find(Probe{&key}); it != positions_.end()) return entries_[it->index].second;
    entries_.emplace_back(key, Value{});
    positions_.insert(Position{entries_.size() - 1});
    return entries_.back().second;
  }

  // Stores `value` under `key`; an existing entry keeps its position.
  void insert_or_assign(const Key& key, Value value) { (*this)[key] = std::move(value); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Position {
    std::size_t index;
  };
  struct Probe {
    const Key* key;
  };
  // Hashes and compares positions by the keys of the entries they name.
  struct ByKey {
    using is_transparent = void;
    const OrderedMap* map;
    const Key& key_of(Position p) const { return map->entries_[p.index].first; }
    const Key& key_of(Probe p) const { return *p.key; }
    template <class A>
    std::size_t operator()(const A& a) const { return Hash{}(key_of(a)); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return key_of(a) == key_of(b); }
  };

  void index_all() {
    positions_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) positions_.insert(Position{i});
  }

  std::vector<Entry> entries_;
  std::unordered_set<Position, ByKey, ByKey> positions_{0, ByKey{this}, ByKey{this}};
};

}  // namespace serve::kb
