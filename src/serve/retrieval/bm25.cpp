/*
 * Ranks documents for a text query with BM25, using an immutable index that backends with the same
 * corpus and parameters can share. A query is expanded with aliases, tokenized, mapped to term ids
 * and weighted by rarity before the top-k search scores it. Until the first build the backend
 * holds an empty index, so queries return no hits and lookups find no term.
 */
#include "serve/retrieval/bm25.h"

#include "serve/retrieval/aliases.h"
#include "serve/retrieval/bm25_top_k.h"
#include "serve/retrieval/shared_builds.h"
#include "serve/retrieval/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

namespace serve::semantic_search {
namespace {

const std::vector<Doc>& no_docs() {
  static const std::vector<Doc> empty;
  return empty;
}

}  // namespace

void Bm25Backend::build(DocList docs) {
  if (!docs) docs = make_doc_list({});
  // An index keeps its corpus alive, so a corpus address names one corpus.
  using Key = std::tuple<const std::vector<Doc>*, double, double>;
  static SharedBuilds<Key, Bm25Index> shared;
  // k1 and b belong to the key because the index stores length norms and per-term maxima computed
  // from them.
  index_ = shared.get(Key{docs.get(), k1_, b_}, [&] { return build_bm25_index(docs, k1_, b_); });
}

Stats Bm25Backend::stats() const {
  Stats out = Stats::object();
  out["docs"] = n();
  out["vocab"] = index_->terms.size();
  out["postings"] = index_->postings.size();
  // A fixed-rate figure, not a measurement: 1000 postings and 100 terms give 14400.
  out["index_bytes"] = index_->postings.size() * 12 + index_->terms.size() * 24;
  return out;
}

const std::vector<Doc>& Bm25Backend::docs() const { return index_->docs ? *index_->docs : no_docs(); }

std::uint32_t Bm25Backend::df(std::string_view term) const { return static_cast<std::uint32_t>(postings(term).size()); }

PostingList Bm25Backend::postings(std::string_view term) const {
  const std::uint32_t id = index_->terms.find(term);
  // An unknown term must be caught before `postings_of`, which would use the id to index `starts`.
  return id == TextTable::NONE ? PostingList() : index_->postings_of(id);
}

double Bm25Backend::idf_for(std::uint32_t df) const {
  if (df == 0) return 0.0;
  const double n = static_cast<double>(this->n());
  // With n = 10, df = 2 gives ln(4.4), about 1.48; df = 10 still gives about 0.05, since the added
  // 1 keeps the logarithm positive.
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

double Bm25Backend::_idf(std::string_view term) const { return idf_for(df(term)); }

std::vector<Hit> Bm25Backend::run_query(std::string_view text, std::int64_t k) const {
  std::vector<Hit> hits;
  // Rejecting k <= 0 here also keeps a negative k from becoming a huge unsigned count in the
  // `top_k` call.
  if (k <= 0 || n() == 0) return hits;
  // Distinct terms in order of first occurrence.
  std::vector<std::uint32_t> terms;
  for (const auto& token : tokenize(_query_text(text))) {
    const std::uint32_t term = index_->terms.find(token);
    if (term == TextTable::NONE) continue;
    // Repeating a word does not raise its weight. The order is kept because contributions are
    // summed in it and ties between equal scores depend on it.
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
  if (terms.empty()) return hits;

  std::vector<QueryTerm> scored;
  for (const std::uint32_t term : terms) {
    const double idf = idf_for(static_cast<std::uint32_t>(index_->postings_of(term).size()));
    if (idf > 0.0) scored.push_back(QueryTerm{term, idf});
  }
  const std::vector<ScoredDoc> best = top_k(*index_, scored, static_cast<std::size_t>(k));
  hits.reserve(best.size());
  for (const ScoredDoc& scored_doc : best) {
    const Doc& doc = (*index_->docs)[scored_doc.doc];
    hits.push_back(Hit{doc.symbol, doc.kind, scored_doc.score, doc.text});
  }
  return hits;
}

}  // namespace serve::semantic_search
