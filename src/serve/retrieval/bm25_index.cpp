#include "serve/retrieval/bm25_index.h"

#include "serve/retrieval/tokenizer.h"

#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

namespace serve::semantic_search {
namespace {

// A corpus with fewer documents than this is counted on one thread.
constexpr std::size_t PARALLEL_COUNT_DOCS = 20000;
constexpr unsigned MAX_COUNT_PARTS = 8;

// (term, tf) pairs appended in order and read back in that order: one word
// (term << 8 | tf) when the term id fits 24 bits and tf is below ESCAPE,
// else ESCAPE and the two in full. Kept in fixed blocks, so it grows
// without copies or slack.
class CountLog {
 public:
  void add(std::uint32_t term, std::uint32_t tf) {
    if (term < (1u << 24) && tf < ESCAPE) {
      push(term << 8 | tf);
    } else {
      push(ESCAPE);
      push(term);
      push(tf);
    }
  }

  // visit(term, tf) for every pair in order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < size_;) {
      const std::uint32_t word = at(i++);
      if (word != ESCAPE) {
        visit(word >> 8, word & 0xFF);
        continue;
      }
      const std::uint32_t term = at(i++);
      visit(term, at(i++));
    }
  }

 private:
  static constexpr std::uint32_t ESCAPE = 0xFF;
  static constexpr std::size_t BLOCK_WORDS = 1 << 16;

  void push(std::uint32_t word) {
    if (size_ % BLOCK_WORDS == 0) blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(BLOCK_WORDS));
    blocks_.back()[size_ % BLOCK_WORDS] = word;
    ++size_;
  }
  std::uint32_t at(std::size_t i) const { return blocks_[i / BLOCK_WORDS][i % BLOCK_WORDS]; }

  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t size_ = 0;
};

// The counts of a run of documents: its terms by local id (first occurrence
// in the run), and per document its terms with their frequencies.
struct PartCounts {
  std::uint32_t first = 0;          // the run's first document
  TextTable terms;
  std::vector<std::uint32_t> df;    // by local term id
  CountLog counts;                  // per document, (local term id, tf) in order of first occurrence
  std::vector<std::uint32_t> distinct;  // per document: how many terms it has
  std::vector<std::uint32_t> doc_len;
};

// Counts the terms of documents [first, last). Per term: the last document
// that counted it and where in that document's count it sits, so counting
// needs no per-document map.
PartCounts count_part(const std::vector<Doc>& corpus, std::uint32_t first, std::uint32_t last) {
  PartCounts part;
  part.first = first;
  part.distinct.reserve(last - first);
  part.doc_len.reserve(last - first);
  std::vector<std::uint32_t> last_doc;
  std::vector<std::uint32_t> slot;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (term id, tf) in first-occurrence order
  constexpr auto none = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t doc = first; doc < last; ++doc) {
    counts.clear();
    std::uint32_t length = 0;
    for (const auto& token : tokenize(corpus[doc].text)) {
      ++length;
      const auto [term, added] = part.terms.add(token);
      if (added) {
        part.df.push_back(0);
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
    part.distinct.push_back(static_cast<std::uint32_t>(counts.size()));
    for (const auto& [term, tf] : counts) {
      part.counts.add(term, tf);
      ++part.df[term];
    }
  }
  return part;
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

// The global id of every part's terms, by part and local id: ids in order of
// first occurrence over the whole corpus, as one pass would give them. Also
// sets the index's terms, starts and document lengths.
std::vector<std::vector<std::uint32_t>> join_terms(Bm25Index& index, const std::vector<PartCounts>& parts) {
  std::vector<std::vector<std::uint32_t>> ids(parts.size());
  std::vector<std::uint32_t> df;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const PartCounts& part = parts[p];
    ids[p].reserve(part.terms.size());
    for (std::uint32_t local = 0; local < part.terms.size(); ++local) {
      const auto [term, added] = index.terms.add(part.terms.text(local));
      if (added) df.push_back(0);
      df[term] += part.df[local];
      ids[p].push_back(term);
    }
    index.doc_len.insert(index.doc_len.end(), part.doc_len.begin(), part.doc_len.end());
  }
  index.terms.shrink_to_fit();
  index.starts.reserve(df.size() + 1);
  std::uint64_t total = 0;
  for (const std::uint32_t count : df) {
    index.starts.push_back(static_cast<std::uint32_t>(total));
    total += count;
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many postings");
  }
  index.starts.push_back(static_cast<std::uint32_t>(total));
  return ids;
}

// Every part's postings placed in the index's one array, part by part (so
// each term's postings ascend), each part's counts freed once placed.
void place_postings(Bm25Index& index, std::vector<PartCounts>& parts, const std::vector<std::vector<std::uint32_t>>& ids) {
  PostingArrays& postings = index.postings;
  postings.doc.resize(index.starts.back());
  postings.tf.resize(index.starts.back());
  std::vector<std::uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const PartCounts& part = parts[p];
    std::uint32_t doc = part.first;
    std::size_t in_doc = 0;  // terms of `doc` still to come
    if (!part.distinct.empty()) in_doc = part.distinct[0];
    part.counts.for_each([&](std::uint32_t local, std::uint32_t tf) {
      while (in_doc == 0) in_doc = part.distinct[++doc - part.first];
      --in_doc;
      const std::uint32_t at = next[ids[p][local]]++;
      postings.doc[at] = doc;
      postings.tf[at] = static_cast<std::uint8_t>(std::min<std::uint32_t>(tf, PostingArrays::LARGE_TF));
      if (tf >= PostingArrays::LARGE_TF) postings.large_tf.emplace_back(at, tf);
    });
    parts[p] = PartCounts{};
  }
  std::sort(postings.large_tf.begin(), postings.large_tf.end());
  postings.large_tf.shrink_to_fit();
}

// Each term's largest length-normalised frequency part, for query-time bounds.
void set_max_parts(Bm25Index& index) {
  const std::size_t terms = index.starts.size() - 1;
  index.max_part.assign(terms, 0.0);
  for (std::size_t term = 0; term < terms; ++term) {
    double best = 0.0;
    for (std::size_t i = index.starts[term]; i < index.starts[term + 1]; ++i) {
      const double tf = index.postings.tf_at(i);
      best = std::max(best, tf * index.k1_plus_1 / (tf + index.length_norm[index.postings.doc[i]]));
    }
    index.max_part[term] = best;
  }
}

}  // namespace

std::shared_ptr<const Bm25Index> build_bm25_index(DocList docs, double k1, double b) {
  auto index = std::make_shared<Bm25Index>();
  index->docs = std::move(docs);
  index->doc_len.reserve(index->docs->size());
  std::vector<PartCounts> parts = count_parts(*index->docs);
  place_postings(*index, parts, join_terms(*index, parts));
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
  index->k1_plus_1 = k1 + 1.0;
  index->positive_parts = k1 > 0.0 && std::all_of(index->length_norm.begin(), index->length_norm.end(),
                                                   [](double norm) { return norm > 0.0; });
  set_max_parts(*index);
  return index;
}

}  // namespace serve::semantic_search
