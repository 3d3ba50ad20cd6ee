// The lexical backend: Okapi BM25 over an in-memory inverted index of the
// domain tokenizer's terms (every term's postings in one array, in term
// order), no model, no files.
//
//   Bm25Backend bm25;            // k1 1.5, b 0.75
//   bm25.build(load_corpus());
//   bm25.query("сохрани документ", 8);
//
// A query touches only the posting lists of its distinct terms (summed in
// order of first occurrence) and skips the documents that cannot reach its
// top k (see bm25_top_k.h); equal scores keep the order in which documents
// first received a contribution. Queries may run concurrently on a built
// backend; build() must not overlap them.
#pragma once

#include "serve/retrieval/bm25_index.h"
#include "serve/retrieval/retriever.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

class Bm25Backend final : public Retriever {
 public:
  explicit Bm25Backend(double k1 = 1.5, double b = 0.75) : k1_(k1), b_(b) {}

  std::string name() const override { return "bm25"; }
  void build(DocList docs) override;
  // "docs", "vocab", "postings", "index_bytes" (12 per posting, 24 per term).
  Stats stats() const override;
  const std::vector<Doc>& docs() const override;

  double k1() const { return k1_; }
  double b() const { return b_; }
  std::size_t n() const { return index_->doc_len.size(); }
  double avg_len() const { return index_->avg_len; }
  const std::vector<std::uint32_t>& doc_len() const { return index_->doc_len; }
  // Document frequency of `term` (0 when not indexed).
  std::uint32_t df(std::string_view term) const;
  // The term's postings in ascending document order (empty when not indexed).
  PostingList postings(std::string_view term) const;
  // ln(1 + (n - df + 0.5) / (df + 0.5)); 0.0 for a term not indexed.
  double _idf(std::string_view term) const;

 private:
  std::vector<Hit> run_query(std::string_view text, std::int64_t k) const override;
  double idf_for(std::uint32_t df) const;

  double k1_;
  double b_;
  std::shared_ptr<const Bm25Index> index_ = std::make_shared<const Bm25Index>();
};

}  // namespace serve::semantic_search
