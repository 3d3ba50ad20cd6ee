#include "serve/retrieval/bm25.h"

#include "serve/retrieval/aliases.h"
#include "serve/retrieval/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace serve::semantic_search {
namespace {

const std::vector<Doc>& no_docs() {
  static const std::vector<Doc> empty;
  return empty;
}

// Per-thread score scratch so a query allocates nothing proportional to the
// corpus: scores by document index, whether a document has received a
// contribution yet (with unusual k1 or b a contribution can be zero or
// negative), and the documents touched in order.
struct Scratch {
  std::vector<double> score;
  std::vector<char> entered;
  std::vector<std::uint32_t> order;
};

// Clears the touched scores when a query ends, also by an exception.
struct ScratchReset {
  Scratch& s;
  ~ScratchReset() {
    for (const std::uint32_t index : s.order) {
      s.score[index] = 0.0;
      s.entered[index] = 0;
    }
    s.order.clear();
  }
};

Scratch& scratch_for(std::size_t n) {
  thread_local Scratch scratch;
  if (scratch.score.size() < n) {
    scratch.score.resize(n, 0.0);
    scratch.entered.resize(n, 0);
  }
  return scratch;
}

}  // namespace

void Bm25Backend::build(DocList docs) {
  docs_ = docs ? std::move(docs) : make_doc_list({});
  term_ids_.clear();
  postings_.clear();
  doc_len_.clear();
  doc_len_.reserve(docs_->size());
  length_norm_.clear();
  total_postings_ = 0;
  std::uint64_t total_len = 0;
  // Per term: the last document that counted it and where in that document's
  // count it sits, so counting needs no per-document map.
  std::vector<std::uint32_t> last_doc;
  std::vector<std::uint32_t> slot;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (term id, tf) in first-occurrence order
  constexpr auto none = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t index = 0; index < docs_->size(); ++index) {
    counts.clear();
    std::uint32_t length = 0;
    for (auto& token : tokenize((*docs_)[index].text)) {
      ++length;
      auto [it, inserted] = term_ids_.try_emplace(std::move(token), static_cast<std::uint32_t>(postings_.size()));
      const std::uint32_t term = it->second;
      if (inserted) {
        postings_.emplace_back();
        last_doc.push_back(none);
        slot.push_back(0);
      }
      if (last_doc[term] == index) {
        ++counts[slot[term]].second;
      } else {
        last_doc[term] = index;
        slot[term] = static_cast<std::uint32_t>(counts.size());
        counts.emplace_back(term, 1);
      }
    }
    doc_len_.push_back(length);
    total_len += length;
    for (const auto& [term, tf] : counts) postings_[term].push_back({index, tf});
    total_postings_ += counts.size();
  }
  avg_len_ = doc_len_.empty() ? 0.0 : static_cast<double>(total_len) / static_cast<double>(doc_len_.size());
  // k1 x (1 - b + b x dl / A) per document, the length part of every denominator.
  const double avg = avg_len_ != 0.0 ? avg_len_ : 1.0;
  length_norm_.clear();
  length_norm_.reserve(doc_len_.size());
  for (const std::uint32_t length : doc_len_) {
    const double dl = length != 0 ? length : 1.0;
    length_norm_.push_back(k1_ * (1.0 - b_ + b_ * dl / avg));
  }
}

Stats Bm25Backend::stats() const {
  Stats out = Stats::object();
  out["docs"] = n();
  out["vocab"] = postings_.size();
  out["postings"] = total_postings_;
  out["index_bytes"] = total_postings_ * 12 + postings_.size() * 24;
  return out;
}

const std::vector<Doc>& Bm25Backend::docs() const { return docs_ ? *docs_ : no_docs(); }

std::uint32_t Bm25Backend::df(std::string_view term) const {
  const auto it = term_ids_.find(term);
  return it == term_ids_.end() ? 0 : static_cast<std::uint32_t>(postings_[it->second].size());
}

std::span<const Posting> Bm25Backend::postings(std::string_view term) const {
  const auto it = term_ids_.find(term);
  if (it == term_ids_.end()) return {};
  return postings_[it->second];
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
    const auto it = term_ids_.find(token);
    if (it == term_ids_.end()) continue;
    if (std::find(terms.begin(), terms.end(), it->second) == terms.end()) terms.push_back(it->second);
  }
  if (terms.empty()) return hits;

  Scratch& s = scratch_for(n());
  const ScratchReset reset{s};
  const double k1_plus_1 = k1_ + 1.0;
  for (const std::uint32_t term : terms) {
    const auto& list = postings_[term];
    const double idf = idf_for(static_cast<std::uint32_t>(list.size()));
    if (idf <= 0.0) continue;
    for (const Posting& p : list) {
      const double tf = p.tf;
      if (!s.entered[p.doc]) {
        s.entered[p.doc] = 1;
        s.order.push_back(p.doc);
      }
      s.score[p.doc] += idf * (tf * k1_plus_1) / (tf + length_norm_[p.doc]);
    }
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
    const Doc& doc = (*docs_)[index];
    hits.push_back(Hit{doc.symbol, doc.kind, s.score[index], doc.text});
  }
  return hits;
}

}  // namespace serve::semantic_search
