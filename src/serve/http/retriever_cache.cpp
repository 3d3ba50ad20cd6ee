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
  if (under_way.valid()) return under_way.get();
  RetrieverPtr built;
  try {
    built = builder_(kind, model);
  } catch (...) {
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
  if (generation != generation_) return;
  building_.erase(key);
  if (!built) return;
  entries_.remove_if([&](const auto& e) { return e.first == key; });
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
