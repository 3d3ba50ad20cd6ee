#include "serve/retrieval/bm25.h"

#include "serve/retrieval/aliases.h"
#include "serve/retrieval/shared_builds.h"
#include "serve/retrieval/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <thread>
#include <tuple>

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

// A corpus with fewer documents than this is counted on one thread.
constexpr std::size_t PARALLEL_COUNT_DOCS = 20000;
constexpr unsigned MAX_COUNT_PARTS = 8;

// The counts of a run of documents: its terms in order of first occurrence,
// each with its postings (global document numbers, ascending).
struct PartCounts {
  serve::graph_search::StringMap<std::uint32_t> term_ids;
  std::vector<const std::string*> terms;  // by local term id
  std::vector<std::vector<Posting>> postings;
  std::vector<std::uint32_t> doc_len;
  std::size_t total_postings = 0;
};

// Counts the terms of documents [first, last). Per term: the last document
// that counted it and where in that document's count it sits, so counting
// needs no per-document map.
PartCounts count_part(const std::vector<Doc>& corpus, std::uint32_t first, std::uint32_t last) {
  PartCounts part;
  part.doc_len.reserve(last - first);
  std::vector<std::uint32_t> last_doc;
  std::vector<std::uint32_t> slot;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (term id, tf) in first-occurrence order
  constexpr auto none = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t doc = first; doc < last; ++doc) {
    counts.clear();
    std::uint32_t length = 0;
    for (auto& token : tokenize(corpus[doc].text)) {
      ++length;
      auto [it, inserted] = part.term_ids.try_emplace(std::move(token), static_cast<std::uint32_t>(part.postings.size()));
      const std::uint32_t term = it->second;
      if (inserted) {
        part.terms.push_back(&it->first);
        part.postings.emplace_back();
        last_doc.push_back(none);
        slot.push_back(0);
      }
      if (last_doc[term] == doc) {
        ++counts[slot[term]].second;
      } else {
        last_doc[term] = doc;
        slot[term] = static_cast<std::uint32_t>(counts.size());
        counts.emplace_back(term, 1);
      }
    }
    part.doc_len.push_back(length);
    for (const auto& [term, tf] : counts) part.postings[term].push_back({doc, tf});
    part.total_postings += counts.size();
  }
  return part;
}

// The parts' counts joined in document order: term ids as one pass over the
// whole corpus gives them (first occurrence), postings ascending.
void join_counts(Bm25Index& index, std::vector<PartCounts>& parts) {
  for (PartCounts& part : parts) {
    for (std::size_t local = 0; local < part.terms.size(); ++local) {
      auto [it, inserted] = index.term_ids.try_emplace(*part.terms[local], static_cast<std::uint32_t>(index.postings.size()));
      if (inserted) {
        index.postings.push_back(std::move(part.postings[local]));
      } else {
        auto& list = index.postings[it->second];
        list.insert(list.end(), part.postings[local].begin(), part.postings[local].end());
      }
    }
    index.doc_len.insert(index.doc_len.end(), part.doc_len.begin(), part.doc_len.end());
    index.total_postings += part.total_postings;
    part = PartCounts{};
  }
}

// The corpus counted in contiguous runs of documents, on several threads
// when it is large.
std::vector<PartCounts> count_parts(const std::vector<Doc>& corpus) {
  const auto size = static_cast<std::uint32_t>(corpus.size());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = corpus.size() < PARALLEL_COUNT_DOCS ? 1u : std::min(MAX_COUNT_PARTS, cores);
  std::vector<std::future<PartCounts>> counting;
  const std::uint32_t step = size / count + 1;
  for (std::uint32_t first = 0; first < size || counting.empty(); first += step) {
    const std::uint32_t last = std::min(size, first + step);
    const auto launch = count == 1 ? std::launch::deferred : std::launch::async;
    counting.push_back(std::async(launch, [&corpus, first, last] { return count_part(corpus, first, last); }));
  }
  std::vector<PartCounts> parts;
  std::exception_ptr failure;
  for (auto& part : counting) {
    try {
      parts.push_back(part.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return parts;
}

// The index of `docs` with the length parts of k1 and b.
std::shared_ptr<const Bm25Index> build_index(DocList docs, double k1, double b) {
  auto index = std::make_shared<Bm25Index>();
  index->docs = std::move(docs);
  index->doc_len.reserve(index->docs->size());
  std::vector<PartCounts> parts = count_parts(*index->docs);
  join_counts(*index, parts);
  std::uint64_t total_len = 0;
  for (const std::uint32_t length : index->doc_len) total_len += length;
  const auto documents = static_cast<double>(index->doc_len.size());
  index->avg_len = index->doc_len.empty() ? 0.0 : static_cast<double>(total_len) / documents;
  // k1 x (1 - b + b x dl / A) per document, the length part of every denominator.
  const double avg = index->avg_len != 0.0 ? index->avg_len : 1.0;
  index->length_norm.reserve(index->doc_len.size());
  for (const std::uint32_t length : index->doc_len) {
    const double dl = length != 0 ? length : 1.0;
    index->length_norm.push_back(k1 * (1.0 - b + b * dl / avg));
  }
  return index;
}

}  // namespace

void Bm25Backend::build(DocList docs) {
  if (!docs) docs = make_doc_list({});
  // An index keeps its corpus alive, so a corpus address names one corpus.
  using Key = std::tuple<const std::vector<Doc>*, double, double>;
  static SharedBuilds<Key, Bm25Index> shared;
  index_ = shared.get(Key{docs.get(), k1_, b_}, [&] { return build_index(docs, k1_, b_); });
}

Stats Bm25Backend::stats() const {
  Stats out = Stats::object();
  out["docs"] = n();
  out["vocab"] = index_->postings.size();
  out["postings"] = index_->total_postings;
  out["index_bytes"] = index_->total_postings * 12 + index_->postings.size() * 24;
  return out;
}

const std::vector<Doc>& Bm25Backend::docs() const { return index_->docs ? *index_->docs : no_docs(); }

std::uint32_t Bm25Backend::df(std::string_view term) const {
  const auto it = index_->term_ids.find(term);
  return it == index_->term_ids.end() ? 0 : static_cast<std::uint32_t>(index_->postings[it->second].size());
}

std::span<const Posting> Bm25Backend::postings(std::string_view term) const {
  const auto it = index_->term_ids.find(term);
  if (it == index_->term_ids.end()) return {};
  return index_->postings[it->second];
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
    const auto it = index_->term_ids.find(token);
    if (it == index_->term_ids.end()) continue;
    if (std::find(terms.begin(), terms.end(), it->second) == terms.end()) terms.push_back(it->second);
  }
  if (terms.empty()) return hits;

  Scratch& s = scratch_for(n());
  const ScratchReset reset{s};
  const double k1_plus_1 = k1_ + 1.0;
  for (const std::uint32_t term : terms) {
    const auto& list = index_->postings[term];
    const double idf = idf_for(static_cast<std::uint32_t>(list.size()));
    if (idf <= 0.0) continue;
    for (const Posting& p : list) {
      const double tf = p.tf;
      if (!s.entered[p.doc]) {
        s.entered[p.doc] = 1;
        s.order.push_back(p.doc);
      }
      s.score[p.doc] += idf * (tf * k1_plus_1) / (tf + index_->length_norm[p.doc]);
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
    const Doc& doc = (*index_->docs)[index];
    hits.push_back(Hit{doc.symbol, doc.kind, s.score[index], doc.text});
  }
  return hits;
}

}  // namespace serve::semantic_search
