#include "serve/retrieval/bm25_top_k.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace serve::semantic_search {
namespace {

// Bounds are widened by this share, so that rounding (a bound and a score
// summed in different orders) never rules out a document that can tie.
constexpr double BOUND_SLACK = 1e-9;
// The sample that seeds the pruned search's floor: this many documents per
// one of k, enough for its k-th best to be close to the answer's.
constexpr std::size_t SAMPLE_PER_K = 2;

// The contribution of one posting; the one expression both searches use.
double part(double idf, double tf, double k1_plus_1, double length_norm) {
  return idf * (tf * k1_plus_1) / (tf + length_norm);
}

// --- exhaustive ------------------------------------------------------------------

// Score scratch so a query allocates nothing proportional to the corpus:
// scores by document index, whether a document has received a contribution
// yet (with unusual k1 or b a contribution can be zero or negative), and the
// documents touched in order. All zero and empty between queries.
struct Scratch {
  std::vector<double> score;
  std::vector<char> entered;
  std::vector<std::uint32_t> order;
};

// Scratches lent to one query at a time: there are as many as queries ever
// ran at once, not one per thread that ever ran one.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> take(std::size_t n) {
    std::unique_ptr<Scratch> scratch;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        scratch = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!scratch) scratch = std::make_unique<Scratch>();
    if (scratch->score.size() < n) {
      scratch->score.resize(n, 0.0);
      scratch->entered.resize(n, 0);
    }
    return scratch;
  }
  void give_back(std::unique_ptr<Scratch> scratch) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

ScratchPool& scratch_pool() {
  static ScratchPool pool;
  return pool;
}

// A scratch for one query, its touched scores cleared and the scratch given
// back when the query ends, also by an exception.
class ScratchLease {
 public:
  explicit ScratchLease(std::size_t n) : scratch_(scratch_pool().take(n)) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    for (const std::uint32_t index : scratch_->order) {
      scratch_->score[index] = 0.0;
      scratch_->entered[index] = 0;
    }
    scratch_->order.clear();
    scratch_pool().give_back(std::move(scratch_));
  }
  Scratch& operator*() const { return *scratch_; }

 private:
  std::unique_ptr<Scratch> scratch_;
};

// Adds one term's contributions to the scores. The arrays are read through
// local pointers: the one-byte stores into `entered` may alias any vector's
// own fields, which would otherwise be loaded again at every posting.
void add_term_scores(const Bm25Index& index, const QueryTerm& term, Scratch& s) {
  const std::uint32_t* const docs = index.postings.doc.data();
  const double* const length_norm = index.length_norm.data();
  double* const score = s.score.data();
  char* const entered = s.entered.data();
  const std::size_t end = index.starts[term.term + 1];
  for (std::size_t i = index.starts[term.term]; i < end; ++i) {
    const std::uint32_t doc = docs[i];
    if (!entered[doc]) {
      entered[doc] = 1;
      s.order.push_back(doc);
    }
    score[doc] += part(term.idf, index.postings.tf_at(i), index.k1_plus_1, length_norm[doc]);
  }
}

// The first posting at or after `at` whose document is not below `doc`:
// a galloping search, cheap for the near targets of ascending lookups.
std::size_t gallop(const std::uint32_t* docs, std::size_t at, std::size_t end, std::uint32_t doc) {
  if (at >= end || docs[at] >= doc) return at;
  std::size_t step = 1;
  while (at + step < end && docs[at + step] < doc) step *= 2;
  const std::size_t low = at + step / 2 + 1;  // docs[at + step / 2] < doc
  const std::size_t high = std::min(end, at + step + 1);
  return static_cast<std::size_t>(std::lower_bound(docs + low, docs + high, doc) - docs);
}

// --- pruned ----------------------------------------------------------------------

// A candidate of the pruned search: its score and its place in the order of
// first contributions.
struct Candidate {
  double score;
  std::uint32_t first_term;  // query position of the earliest term holding it
  std::uint32_t doc;
};

// Higher score first; equal scores in order of first contribution.
bool better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.first_term != b.first_term ? a.first_term < b.first_term : a.doc < b.doc;
}

// One query term's place in its postings.
struct Cursor {
  std::size_t at;
  std::size_t end;
  double idf;
  double bound;  // what the term can add to any score, widened
  std::uint32_t position;  // in the query
};

// The best k seen so far, the worst of them on top.
class Best {
 public:
  explicit Best(std::size_t k) : k_(k) { heap_.reserve(k); }
  bool full() const { return heap_.size() == k_; }
  // The score a document must reach (tie or beat) to enter; -inf until full.
  double threshold() const { return full() ? heap_.front().score : -std::numeric_limits<double>::infinity(); }
  void offer(const Candidate& candidate) {
    if (!full()) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  std::vector<ScoredDoc> ranked() {
    std::sort(heap_.begin(), heap_.end(), better);
    std::vector<ScoredDoc> out;
    out.reserve(heap_.size());
    for (const Candidate& c : heap_) out.push_back(ScoredDoc{c.doc, c.score});
    return out;
  }

 private:
  std::size_t k_;
  std::vector<Candidate> heap_;
};

// MaxScore over cursors sorted by ascending bound: the first `optional`
// terms together cannot lift a document to the threshold, so only documents
// of the others are candidates; a candidate's optional terms are searched
// largest bound first, and it is left as soon as what it has and the bounds
// of the terms still to search fall short of the threshold.
class MaxScore {
 public:
  MaxScore(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k)
      : index_(index), best_(k), parts_(terms.size()) {
    for (std::uint32_t q = 0; q < terms.size(); ++q) {
      const QueryTerm& term = terms[q];
      cursors_.push_back(Cursor{index.starts[term.term], index.starts[term.term + 1], term.idf,
                                term.idf * index.max_part[term.term] * (1.0 + BOUND_SLACK), q});
    }
    std::sort(cursors_.begin(), cursors_.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
    below_.assign(cursors_.size() + 1, 0.0);
    for (std::size_t i = 0; i < cursors_.size(); ++i) below_[i + 1] = below_[i] + cursors_[i].bound;
    floor_ = sampled_floor(terms, k);
    raise_optional();
  }

  std::vector<ScoredDoc> run() {
    for (std::uint32_t doc; next_candidate(doc);) consider(doc);
    return best_.ranked();
  }

 private:
  // The k-th best exact score of a sample of documents, those of the terms
  // with the largest bounds (where the best usually are): no document
  // scoring below it can be among the k best. -inf for a sample under k.
  double sampled_floor(const std::vector<QueryTerm>& terms, std::size_t k) const {
    std::vector<std::uint32_t> sample;
    for (auto c = cursors_.rbegin(); c != cursors_.rend() && sample.size() < SAMPLE_PER_K * k; ++c) {
      const std::size_t take = std::min(c->end - c->at, SAMPLE_PER_K * k - sample.size());
      sample.insert(sample.end(), index_.postings.doc.begin() + static_cast<std::ptrdiff_t>(c->at),
                    index_.postings.doc.begin() + static_cast<std::ptrdiff_t>(c->at + take));
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    if (sample.size() < k) return -std::numeric_limits<double>::infinity();
    std::vector<double> scores;
    scores.reserve(sample.size());
    for (const std::uint32_t doc : sample) scores.push_back(exact_score(terms, doc));
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k - 1), scores.end(),
                     std::greater<>());
    return scores[k - 1];
  }

  double exact_score(const std::vector<QueryTerm>& terms, std::uint32_t doc) const {
    const std::uint32_t* docs = index_.postings.doc.data();
    double score = 0.0;
    for (const QueryTerm& term : terms) {
      const std::size_t end = index_.starts[term.term + 1];
      const auto at = static_cast<std::size_t>(std::lower_bound(docs + index_.starts[term.term], docs + end, doc) - docs);
      if (at == end || docs[at] != doc) continue;
      score += part(term.idf, index_.postings.tf_at(at), index_.k1_plus_1, index_.length_norm[doc]);
    }
    return score;
  }

  double threshold() const { return std::max(best_.threshold(), floor_); }

  void raise_optional() {
    const double limit = threshold();
    while (optional_ < cursors_.size() && below_[optional_ + 1] < limit) ++optional_;
  }

  // The smallest document still ahead in a required term's postings.
  bool next_candidate(std::uint32_t& doc) const {
    doc = std::numeric_limits<std::uint32_t>::max();
    bool any = false;
    for (std::size_t i = optional_; i < cursors_.size(); ++i) {
      const Cursor& c = cursors_[i];
      if (c.at == c.end) continue;
      doc = std::min(doc, index_.postings.doc[c.at]);
      any = true;
    }
    return any;
  }

  // Scores `doc` unless its bound rules it out; every required cursor on
  // `doc` moves past it.
  void consider(std::uint32_t doc) {
    const double norm = index_.length_norm[doc];
    std::fill(parts_.begin(), parts_.end(), 0.0);
    double required = 0.0;
    for (std::size_t i = optional_; i < cursors_.size(); ++i) {
      Cursor& c = cursors_[i];
      if (c.at == c.end || index_.postings.doc[c.at] != doc) continue;
      parts_[c.position] = part(c.idf, index_.postings.tf_at(c.at), index_.k1_plus_1, norm);
      required += parts_[c.position];
      ++c.at;
    }
    // The optional terms, largest bound first, each searched only while the
    // document can still reach the threshold with the bounds left.
    const double threshold = this->threshold();
    const std::uint32_t* docs = index_.postings.doc.data();
    for (std::size_t i = optional_; i-- > 0;) {
      if ((required + below_[i + 1]) * (1.0 + BOUND_SLACK) < threshold) return;
      Cursor& c = cursors_[i];
      c.at = gallop(docs, c.at, c.end, doc);
      if (c.at == c.end || docs[c.at] != doc) continue;
      parts_[c.position] = part(c.idf, index_.postings.tf_at(c.at), index_.k1_plus_1, norm);
      required += parts_[c.position];
    }
    offer(doc);
  }

  // The score summed in query order, as the exhaustive search sums it.
  void offer(std::uint32_t doc) {
    Candidate candidate{0.0, std::numeric_limits<std::uint32_t>::max(), doc};
    for (std::uint32_t q = 0; q < parts_.size(); ++q) {
      if (parts_[q] == 0.0) continue;
      candidate.score += parts_[q];
      candidate.first_term = std::min(candidate.first_term, q);
    }
    best_.offer(candidate);
    raise_optional();
  }

  const Bm25Index& index_;
  Best best_;
  std::vector<Cursor> cursors_;
  std::vector<double> below_;  // below_[i]: the bounds of cursors_[0, i) summed
  std::size_t optional_ = 0;   // cursors_[0, optional_) are optional
  std::vector<double> parts_;  // the current document's contributions by query position
  // A score the k-th best is known to reach, from a sample scored up front.
  double floor_ = -std::numeric_limits<double>::infinity();
};

}  // namespace

std::vector<ScoredDoc> top_k_exhaustive(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k) {
  const ScratchLease lease(index.doc_len.size());
  Scratch& s = *lease;
  for (const QueryTerm& term : terms) add_term_scores(index, term, s);

  // Best k by score; ties by first contribution (position in s.order).
  std::vector<std::uint32_t> rank(s.order.size());
  for (std::uint32_t i = 0; i < rank.size(); ++i) rank[i] = i;
  const std::size_t take = std::min(k, rank.size());
  const auto ahead = [&](std::uint32_t a, std::uint32_t b) {
    const double sa = s.score[s.order[a]];
    const double sb = s.score[s.order[b]];
    return sa > sb || (sa == sb && a < b);
  };
  std::partial_sort(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(take), rank.end(), ahead);
  std::vector<ScoredDoc> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::uint32_t doc = s.order[rank[i]];
    out.push_back(ScoredDoc{doc, s.score[doc]});
  }
  return out;
}

std::vector<ScoredDoc> top_k_pruned(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k) {
  if (k == 0) return {};
  return MaxScore(index, terms, k).run();
}

std::vector<ScoredDoc> top_k(const Bm25Index& index, const std::vector<QueryTerm>& terms, std::size_t k) {
  return index.positive_parts ? top_k_pruned(index, terms, k) : top_k_exhaustive(index, terms, k);
}

}  // namespace serve::semantic_search
