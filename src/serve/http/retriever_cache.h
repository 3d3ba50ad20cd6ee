// The process-wide cache of built retrievers (`_retriever`): at most 8,
// keyed by the backend kind and model exactly as requested, the least
// recently used dropped first. Only successful builds are stored; the admin
// graph reload empties it.
//
//   RetrieverCache cache(build_over_corpus);
//   auto r = cache.get("bm25", "all-MiniLM-L6-v2");   // builds on a miss
//   r->query("active document", 8);
//
// Thread-safe. A build runs outside the lock; a request for a key whose
// build is under way waits for that build (and shares its failure) instead
// of building again, so no request waits longer than one build. clear()
// also forgets builds under way: they finish for their own callers but are
// not stored. Retrievers are shared and only queried once built.
//
//   cache.prebuild({{"hybrid", "m"}, {"bm25", "m"}});  // at start-up, on a thread of its own
#pragma once

#include "serve/retrieval/retriever.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace serve::api {

using RetrieverPtr = std::shared_ptr<const serve::semantic_search::Retriever>;
// Makes and builds a retriever of (kind, model); throws when it cannot.
using RetrieverBuilder = std::function<RetrieverPtr(const std::string& kind, const std::string& model)>;

inline constexpr std::size_t RETRIEVER_CACHE_SIZE = 8;

class RetrieverCache {
 public:
  using Key = std::pair<std::string, std::string>;  // (kind, model)

  explicit RetrieverCache(RetrieverBuilder builder, std::size_t capacity = RETRIEVER_CACHE_SIZE);

  // The cached retriever, the one being built for the key when it is ready,
  // or a new one from the builder (its failure passes through and nothing is
  // stored).
  RetrieverPtr get(const std::string& kind, const std::string& model);
  // Builds each key that is neither cached nor under way, in order; every
  // one of them counts as under way from the call on, so a request for a
  // later key waits for this call to reach it instead of building it too.
  // One failure per key that failed to build, in key order.
  std::vector<std::exception_ptr> prebuild(const std::vector<Key>& keys);
  void clear();
  std::size_t size() const;

 private:
  // Builds a key marked as under way at `generation`, ends the mark and
  // settles `promise` with the outcome; a failure passes through.
  RetrieverPtr build_marked(const Key& key, std::uint64_t generation, std::promise<RetrieverPtr>& promise);

  // Ends the build of `key` begun at `generation`: stores `built` unless it
  // is null or the cache was cleared since.
  void finish(const Key& key, std::uint64_t generation, const RetrieverPtr& built);

  RetrieverBuilder builder_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<Key, RetrieverPtr>> entries_;  // most recently used first
  std::map<Key, std::shared_future<RetrieverPtr>> building_;
  std::uint64_t generation_ = 0;  // counts clear()s
};

}  // namespace serve::api
