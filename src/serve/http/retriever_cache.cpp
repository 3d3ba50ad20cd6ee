#include "serve/http/retriever_cache.h"

#include <algorithm>

namespace serve::api {

RetrieverCache::RetrieverCache(RetrieverBuilder builder, std::size_t capacity)
    : builder_(std::move(builder)), capacity_(capacity) {}

RetrieverPtr RetrieverCache::get(const std::string& kind, const std::string& model) {
  const Key key{kind, model};
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  RetrieverPtr built = builder_(kind, model);
  std::lock_guard lock(mutex_);
  entries_.remove_if([&](const auto& e) { return e.first == key; });
  entries_.emplace_front(key, built);
  while (entries_.size() > capacity_) entries_.pop_back();
  return built;
}

void RetrieverCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t RetrieverCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace serve::api
