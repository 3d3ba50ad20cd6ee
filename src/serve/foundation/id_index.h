// An open-addressing hash index of 32-bit ids by the keys they stand for.
// It holds only each id and the low half of its key's hash; the caller
// keeps the keys (in a table, a buffer, a vector of entries) and lends them
// to every lookup.
//
//   NameIndex index;                                    // IdIndex<std::string_view>
//   index.insert(names[id], id);                        // a key not held yet
//   index.find("IPart7", [&](std::uint32_t id) { return names[id]; })
//
// Not synchronised: concurrent reads are safe, a write needs sole access.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace serve {

template <class Key, class Hash = std::hash<Key>>
class IdIndex {
 public:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  std::size_t size() const { return size_; }
  // Room for `count` ids in all without growing.
  void reserve(std::size_t count) {
    if (count * 4 > slots_.size() * 3) grow(std::bit_ceil(count * 4 / 3 + 1));
  }

  // The id of `key` (key_of(id) == key), or NONE.
  template <class KeyOf>
  std::uint32_t find(const Key& key, const KeyOf& key_of) const {
    if (slots_.empty()) return NONE;
    const std::uint32_t hash = hash_of(key);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.id == NONE) return NONE;
      if (slot.hash == hash && key_of(slot.id) == key) return slot.id;
    }
  }

  // Adds `id` for `key`, which the index must not hold yet.
  void insert(const Key& key, std::uint32_t id) {
    reserve(size_ + 1);
    place(Slot{hash_of(key), id});
    ++size_;
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = NONE;
  };

  static std::uint32_t hash_of(const Key& key) { return static_cast<std::uint32_t>(Hash{}(key)); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot slot) {
    std::size_t at = slot.hash & mask();
    while (slots_[at].id != NONE) at = (at + 1) & mask();
    slots_[at] = slot;
  }

  void grow(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id != NONE) place(slot);
    }
  }

  std::vector<Slot> slots_;  // size 0 or a power of two, at most 3/4 full
  std::size_t size_ = 0;
};

// Ids by name.
using NameIndex = IdIndex<std::string_view>;

}  // namespace serve
