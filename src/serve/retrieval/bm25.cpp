#include "serve/retrieval/bm25.h"

#include "serve/retrieval/aliases.h"
#include "serve/retrieval/shared_builds.h"
#include "serve/retrieval/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <tuple>

namespace serve::semantic_search {
namespace {

const std::vector<Doc>& no_docs() {
  static const std::vector<Doc> empty;
  return empty;
}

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
void add_term_scores(const Bm25Index& index, const PostingList& list, double idf, double k1_plus_1, Scratch& s) {
  const std::uint32_t* const docs = index.postings.doc.data();
  const std::uint8_t* const tfs = index.postings.tf.data();
  const double* const length_norm = index.length_norm.data();
  double* const score = s.score.data();
  char* const entered = s.entered.data();
  const std::size_t end = list.begin_index() + list.size();
  for (std::size_t i = list.begin_index(); i < end; ++i) {
    const std::uint32_t doc = docs[i];
    const double tf = tfs[i] != PostingArrays::LARGE_TF ? tfs[i] : index.postings.tf_at(i);
    if (!entered[doc]) {
      entered[doc] = 1;
      s.order.push_back(doc);
    }
    score[doc] += idf * (tf * k1_plus_1) / (tf + length_norm[doc]);
  }
}

}  // namespace

void Bm25Backend::build(DocList docs) {
  if (!docs) docs = make_doc_list({});
  // An index keeps its corpus alive, so a corpus address names one corpus.
  using Key = std::tuple<const std::vector<Doc>*, double, double>;
  static SharedBuilds<Key, Bm25Index> shared;
  index_ = shared.get(Key{docs.get(), k1_, b_}, [&] { return build_bm25_index(docs, k1_, b_); });
}

Stats Bm25Backend::stats() const {
  Stats out = Stats::object();
  out["docs"] = n();
  out["vocab"] = index_->terms.size();
  out["postings"] = index_->postings.size();
  out["index_bytes"] = index_->postings.size() * 12 + index_->terms.size() * 24;
  return out;
}

const std::vector<Doc>& Bm25Backend::docs() const { return index_->docs ? *index_->docs : no_docs(); }

std::uint32_t Bm25Backend::df(std::string_view term) const { return static_cast<std::uint32_t>(postings(term).size()); }

PostingList Bm25Backend::postings(std::string_view term) const {
  const std::uint32_t id = index_->terms.find(term);
  return id == TextTable::NONE ? PostingList() : index_->postings_of(id);
}

double Bm25Backend::idf_for(std::uint32_t df) const {
  if (df == 0) return 0.0;
  const double n = static_cast<double>(this->n());
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

double Bm25Backend::_idf(std::string_view term) const { return idf_for(df(term)); }

std::vector<Hit> Bm25Backend::run_query(std::string_view text, std::int64_t k) const {
  std::vector<Hit> hits;
  if (k <= 0 || n() == 0) return hits;
  // Distinct terms in order of first occurrence.
  std::vector<std::uint32_t> terms;
  for (const auto& token : tokenize(_query_text(text))) {
    const std::uint32_t term = index_->terms.find(token);
    if (term == TextTable::NONE) continue;
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
  if (terms.empty()) return hits;

  const ScratchLease lease(n());
  Scratch& s = *lease;
  const double k1_plus_1 = k1_ + 1.0;
  for (const std::uint32_t term : terms) {
    const PostingList list = index_->postings_of(term);
    const double idf = idf_for(static_cast<std::uint32_t>(list.size()));
    if (idf <= 0.0) continue;
    add_term_scores(*index_, list, idf, k1_plus_1, s);
  }

  // Best k by score; ties by first contribution (position in s.order).
  std::vector<std::uint32_t> rank(s.order.size());
  for (std::uint32_t i = 0; i < rank.size(); ++i) rank[i] = i;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(k), rank.size());
  const auto better = [&](std::uint32_t a, std::uint32_t b) {
    const double sa = s.score[s.order[a]];
    const double sb = s.score[s.order[b]];
    return sa > sb || (sa == sb && a < b);
  };
  std::partial_sort(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(take), rank.end(), better);
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::uint32_t index = s.order[rank[i]];
    const Doc& doc = (*index_->docs)[index];
    hits.push_back(Hit{doc.symbol, doc.kind, s.score[index], doc.text});
  }
  return hits;
}

}  // namespace serve::semantic_search
