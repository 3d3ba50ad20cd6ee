// A bounded least-recently-used cache for process-lifetime caches (the
// retrieval corpora, owner classes by text, verification results).
//
//   LruCache<std::string, std::string> cache(2048);
//   if (auto hit = cache.get(key)) return *hit;
//   cache.put(key, value);      // evicts the least recently used beyond 2048
//
// Thread-safe: one lock per cache; get() counts as a use. Values are copied
// out, so keep them cheap to copy (shared pointers, short texts).
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace serve {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = positions_.find(key);
    if (it == positions_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  // Stores `value` as the most recently used entry; a second put of the same
  // key replaces the value.
  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    if (auto it = positions_.find(key); it != positions_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    entries_.emplace_front(key, std::move(value));
    positions_.emplace(key, entries_.begin());
    while (entries_.size() > capacity_) {
      positions_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  // Drops every entry whose key satisfies `pred`.
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first)) {
        positions_.erase(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using Entry = std::pair<Key, Value>;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> positions_;
};

}  // namespace serve
