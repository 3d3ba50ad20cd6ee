// The process-wide cache of built retrievers (`_retriever`): at most 8,
// keyed by the backend kind and model exactly as requested, the least
// recently used dropped first. Only successful builds are stored; the admin
// graph reload empties it.
//
//   RetrieverCache cache(build_over_corpus);
//   auto r = cache.get("bm25", "all-MiniLM-L6-v2");   // builds on a miss
//   r->query("active document", 8);
//
// Thread-safe. A build runs outside the lock, so two first requests for one
// key may both build; the one stored last stays. Retrievers are shared and
// only queried once built.
#pragma once

#include "serve/retrieval/retriever.h"

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace serve::api {

using RetrieverPtr = std::shared_ptr<const serve::semantic_search::Retriever>;
// Makes and builds a retriever of (kind, model); throws when it cannot.
using RetrieverBuilder = std::function<RetrieverPtr(const std::string& kind, const std::string& model)>;

inline constexpr std::size_t RETRIEVER_CACHE_SIZE = 8;

class RetrieverCache {
 public:
  explicit RetrieverCache(RetrieverBuilder builder, std::size_t capacity = RETRIEVER_CACHE_SIZE);

  // The cached retriever, or a new one from the builder (its failure passes
  // through and nothing is stored).
  RetrieverPtr get(const std::string& kind, const std::string& model);
  void clear();
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;

  RetrieverBuilder builder_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<Key, RetrieverPtr>> entries_;  // most recently used first
};

}  // namespace serve::api
