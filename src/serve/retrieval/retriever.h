// The shared shape of every retrieval backend: the result record Hit and the
// Retriever interface through which the factory, the hybrid backend and the
// services use BM25, dense and hybrid retrieval alike.
//
//   std::unique_ptr<Retriever> r = make_retriever("bm25");
//   r->build(load_corpus());
//   for (const Hit& h : r->query("get the top part", 8)) ...
//
// Contract: build() must finish before the backend is shared; after that any
// number of threads may call query(), stats() and docs() at once. A backend
// owns its index and shares the immutable corpus it was built over.
#pragma once

#include "serve/retrieval/corpus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

inline constexpr std::int64_t DEFAULT_K = 8;

struct Hit {
  std::string symbol;  // the Doc's symbol, e.g. IPart7.Name
  std::string kind;    // the Doc's kind
  double score = 0.0;  // larger is better, on the producing backend's own scale
  std::string text;    // the Doc's text, whole
  bool operator==(const Hit&) const = default;

  // {"symbol", "kind", "score", "text"} in this order, as answers show a hit.
  nlohmann::ordered_json as_dict() const {
    return {{"symbol", symbol}, {"kind", kind}, {"score", score}, {"text", text}};
  }
};

// Counters of a backend, keys in a fixed order.
using Stats = nlohmann::ordered_json;

class Retriever {
 public:
  virtual ~Retriever() = default;

  // A short label, e.g. "bm25" or "hybrid:<model>".
  virtual std::string name() const = 0;
  // Indexes `docs`, replacing whatever an earlier build left.
  virtual void build(DocList docs) = 0;
  // At most `k` hits, best first; k <= 0 gives none.
  std::vector<Hit> query(std::string_view text, std::int64_t k = DEFAULT_K) const { return run_query(text, k); }
  virtual Stats stats() const = 0;
  // The documents of the last build (empty before one).
  virtual const std::vector<Doc>& docs() const = 0;

 private:
  virtual std::vector<Hit> run_query(std::string_view text, std::int64_t k) const = 0;
};

}  // namespace serve::semantic_search
