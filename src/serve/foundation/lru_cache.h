// A bounded least-recently-used cache for process-lifetime caches (the
// retrieval corpora, owner classes by text, verification results).
//
//   LruCache<std::string, std::string> cache(2048, 1 << 20);
//   if (auto hit = cache.get(key)) return *hit;
//   cache.put(key, value);      // evicts the least recently used beyond 2048 entries or 1 MiB
//
// Bounds: at most `max_entries` entries and, where a byte budget is given, at
// most `max_bytes` as `weigh` counts them (by default the lengths of texts,
// the size of anything else); an entry that alone weighs more is not kept.
// The entries-only form is for values the callers cannot make large (those
// built from the knowledge base).
// Thread-safe: one lock per cache; get() counts as a use. Values are copied
// out, so keep them cheap to copy (shared pointers, short texts).
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace serve {

// The default weight of a key or value: a text's length, else its size.
template <class T>
std::size_t default_weight(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return sizeof(std::string) + value.size();
  } else {
    return sizeof(T);
  }
}

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  using Weigh = std::function<std::size_t(const Key&, const Value&)>;

  explicit LruCache(std::size_t max_entries) : LruCache(max_entries, std::numeric_limits<std::size_t>::max()) {}
  LruCache(std::size_t max_entries, std::size_t max_bytes, Weigh weigh = {})
      : max_entries_(max_entries), max_bytes_(max_bytes), weigh_(std::move(weigh)) {
    if (!weigh_) weigh_ = [](const Key& k, const Value& v) { return default_weight(k) + default_weight(v); };
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = positions_.find(key);
    if (it == positions_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return std::get<1>(*it->second);
  }

  // Stores `value` as the most recently used entry; a second put of the same
  // key replaces the value.
  void put(const Key& key, Value value) {
    const std::size_t weight = weigh_(key, value);
    std::lock_guard lock(mutex_);
    if (auto it = positions_.find(key); it != positions_.end()) drop(it->second);
    if (weight > max_bytes_) return;
    entries_.emplace_front(key, std::move(value), weight);
    positions_.emplace(key, entries_.begin());
    bytes_ += weight;
    while (entries_.size() > max_entries_ || bytes_ > max_bytes_) drop(std::prev(entries_.end()));
  }

  // Drops every entry whose key satisfies `pred`.
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (pred(std::get<0>(*it))) drop(it);
      it = next;
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // What the entries weigh together.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  using Entry = std::tuple<Key, Value, std::size_t>;  // key, value, weight
  using Position = typename std::list<Entry>::iterator;

  void drop(Position position) {
    bytes_ -= std::get<2>(*position);
    positions_.erase(std::get<0>(*position));
    entries_.erase(position);
  }

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  Weigh weigh_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<Key, Position, Hash> positions_;
  std::size_t bytes_ = 0;
};

}  // namespace serve
