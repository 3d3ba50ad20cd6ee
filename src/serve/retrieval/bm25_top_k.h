// The best k documents of a BM25 query over a built index, found two ways
// with one answer: exhaustively (every posting of every query term scored,
// term at a time) and with MaxScore pruning (document at a time, skipping
// the documents and postings that cannot reach the current k-th score).
//
//   std::vector<QueryTerm> terms = {{term_id, idf}, ...};  // in query order
//   std::vector<ScoredDoc> best = top_k(index, terms, 8);
//
// Both give the same documents with bit-identical scores in the same order:
// a score is the sum of its terms' contributions in query order, and equal
// scores keep the order in which documents first received a contribution
// (first by the earliest query term holding them, then by document). Safe
// from any thread on an immutable index.
#pragma once

#include "serve/retrieval/bm25_index.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace serve::semantic_search {

struct QueryTerm {
  std::uint32_t term = 0;  // an id of the index's terms
  double idf = 0.0;        // > 0: terms that would add nothing are left out by the caller
};

struct ScoredDoc {
  std::uint32_t doc = 0;
  double score = 0.0;
  bool operator==(const ScoredDoc&) const = default;
};

// Every posting scored; any k1 and b.
std::vector<ScoredDoc> top_k_exhaustive(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k);

// MaxScore; only for an index whose contributions are all positive
// (Bm25Index::positive_parts), so that a bound can rule a document out.
std::vector<ScoredDoc> top_k_pruned(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k);

// The pruned search where it is sound, the exhaustive one otherwise.
std::vector<ScoredDoc> top_k(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k);

}  // namespace serve::semantic_search
