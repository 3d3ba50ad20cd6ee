// The inverted index under the BM25 backend, built once per corpus and
// immutable after: every term's postings in one pair of arrays in term
// order (CSR), the terms in a compact table, per-document lengths.
//
//   std::shared_ptr<const Bm25Index> index = build_bm25_index(docs, 1.5, 0.75);
//   index->postings_of(index->terms.find("document"))  // by ascending document
//
// A built index may be read from any thread.
#pragma once

#include "serve/retrieval/corpus.h"
#include "serve/foundation/text_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace serve::semantic_search {

struct Posting {
  std::uint32_t doc = 0;  // document index in docs()
  std::uint32_t tf = 0;   // term frequency in that document
  bool operator==(const Posting&) const = default;
};

// Every term's postings in term order, as two parallel arrays: the
// document, and the term frequency in one byte, LARGE_TF standing for a
// frequency kept with its posting number in `large_tf`.
struct PostingArrays {
  static constexpr std::uint8_t LARGE_TF = 0xFF;
  std::vector<std::uint32_t> doc;
  std::vector<std::uint8_t> tf;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large_tf;  // (posting number, tf), ascending

  std::size_t size() const { return doc.size(); }
  std::uint32_t tf_at(std::size_t i) const {
    if (tf[i] != LARGE_TF) return tf[i];
    return std::lower_bound(large_tf.begin(), large_tf.end(), std::pair<std::uint32_t, std::uint32_t>(i, 0))->second;
  }
  Posting at(std::size_t i) const { return Posting{doc[i], tf_at(i)}; }
};

// The postings of one term: a view of PostingArrays[begin, end).
class PostingList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Posting;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Posting;
    const_iterator() = default;
    const_iterator(const PostingArrays* arrays, std::size_t i) : arrays_(arrays), i_(i) {}
    Posting operator*() const { return arrays_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(arrays_, i_++); }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const PostingArrays* arrays_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = Posting;
  using iterator = const_iterator;
  using size_type = std::size_t;

  PostingList() = default;
  PostingList(const PostingArrays& arrays, std::size_t begin, std::size_t end)
      : arrays_(&arrays), begin_(begin), end_(end) {}

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t begin_index() const { return begin_; }
  Posting operator[](std::size_t i) const { return arrays_->at(begin_ + i); }
  const_iterator begin() const { return const_iterator(arrays_, begin_); }
  const_iterator end() const { return const_iterator(arrays_, end_); }
  PostingList subspan(std::size_t offset, std::size_t count) const {
    return PostingList(*arrays_, begin_ + offset, begin_ + offset + count);
  }

 private:
  const PostingArrays* arrays_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The inverted index of one corpus, immutable once built.
struct Bm25Index {
  DocList docs;
  TextTable terms;
  // Term t's postings are postings[starts[t] .. starts[t + 1]), by ascending
  // document; df is their count.
  std::vector<std::uint32_t> starts;
  PostingArrays postings;
  std::vector<std::uint32_t> doc_len;
  std::vector<double> length_norm;  // k1 x (1 - b + b x dl / avg_len) per document
  double avg_len = 0.0;
  double k1_plus_1 = 0.0;
  // Per term, the largest tf x (k1 + 1) / (tf + length_norm) of its
  // postings: with the term's idf, a bound on what it adds to any score.
  std::vector<double> max_part;
  // Every contribution is positive (k1 > 0 and every length part > 0), so a
  // bound on a document's score can rule it out of a top k.
  bool positive_parts = false;

  PostingList postings_of(std::uint32_t term) const { return PostingList(postings, starts[term], starts[term + 1]); }
};

// The index of `docs` (its tokens counted on several threads when the corpus
// is large), with the length parts of k1 and b.
std::shared_ptr<const Bm25Index> build_bm25_index(DocList docs, double k1, double b);

}  // namespace serve::semantic_search
