/*
 * A caller claims a key by putting a shared future into building_ under the lock, builds without
 * the lock, and then finish() stores the result before the promise is settled. Later callers find
 * either the entry or the future, so a key is not built twice within one generation.
 */
#include "serve/http/retriever_cache.h"

#include <algorithm>

namespace serve::api {

RetrieverCache::RetrieverCache(RetrieverBuilder builder, std::size_t capacity)
    : builder_(std::move(builder)), capacity_(capacity) {}

RetrieverPtr RetrieverCache::get(const std::string& kind, const std::string& model) {
  const Key key{kind, model};
  std::promise<RetrieverPtr> promise;
  std::shared_future<RetrieverPtr> under_way;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    if (auto pending = building_.find(key); pending != building_.end()) {
      under_way = pending->second;
    } else {
      building_.emplace(key, promise.get_future().share());
      generation = generation_;
    }
  }
  // Valid only when another call holds the mark; get() waits for it and rethrows its failure.
  if (under_way.valid()) return under_way.get();
  return build_marked(key, generation, promise);
}

std::vector<std::exception_ptr> RetrieverCache::prebuild(const std::vector<Key>& keys) {
  std::vector<std::pair<Key, std::promise<RetrieverPtr>>> marked;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // One generation covers the whole batch: after a clear() midway the remaining keys are still
    // built, because callers may be waiting on their promises, but are not stored.
    generation = generation_;
    for (const Key& key : keys) {
      const bool cached = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
      // Also skips a key repeated in `keys`, as its first occurrence is already marked.
      if (cached || building_.count(key)) continue;
      auto& [marked_key, promise] = marked.emplace_back(key, std::promise<RetrieverPtr>());
      building_.emplace(marked_key, promise.get_future().share());
    }
  }
  std::vector<std::exception_ptr> failures;
  for (auto& [key, promise] : marked) {
    try {
      build_marked(key, generation, promise);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  return failures;
}

RetrieverPtr RetrieverCache::build_marked(const Key& key, std::uint64_t generation, std::promise<RetrieverPtr>& promise) {
  RetrieverPtr built;
  try {
    built = builder_(key.first, key.second);
  } catch (...) {
    // The mark goes before the promise is settled, so a waiter that retries after the failure
    // starts a new build instead of meeting the failed one.
    finish(key, generation, nullptr);
    promise.set_exception(std::current_exception());
    throw;
  }
  finish(key, generation, built);
  promise.set_value(built);
  return built;
}

void RetrieverCache::finish(const Key& key, std::uint64_t generation, const RetrieverPtr& built) {
  std::lock_guard lock(mutex_);
  // After a clear() the mark under this key may belong to a newer build, which erasing would
  // orphan.
  if (generation != generation_) return;
  building_.erase(key);
  if (!built) return;
  entries_.remove_if([&](const auto& e) { return e.first == key; });
  // With capacity 8, a ninth entry goes in front and the last one drops out.
  entries_.emplace_front(key, built);
  while (entries_.size() > capacity_) entries_.pop_back();
}

void RetrieverCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  building_.clear();
  ++generation_;
}

std::size_t RetrieverCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace serve::api
