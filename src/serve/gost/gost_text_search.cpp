// Queries over the GOST text chunk index: BM25 full-text search with phrase
// and heading boosts, and the lookup of one standard's section.
#include "serve/gost/gost_text.h"

#include "serve/gost/gost_id.h"

#include "brevane/text/join.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <set>

namespace serve::gost_text {
namespace {

using brevane::text::code_point_length;

// An empty needle is found in any text, so callers must rule it out first.
bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}  // namespace

nlohmann::ordered_json TextHit::as_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["chunk_id"] = chunk_id;
  out["gost_id"] = gost_id;
  out["node_key"] = node_key;
  out["heading"] = heading;
  out["fragment"] = fragment;
  // Rounded for output only; ranking has already been done on the full value.
  out["score"] = brevane::text::round_to(score, 4);
  out["source_file"] = source_file;
  out["source_sha256"] = source_sha256;
  out["ordinal"] = ordinal;
  out["validity_status"] = validity_status;
  return out;
}

// Asked for at query time, so the process-wide catalogue is reached only when a query names a
// standard and no catalogue was given.
const gost_kb::GostKB& GostTextIndex::catalog() const { return catalog_ ? *catalog_ : gost_kb::gost_kb(); }

// Turns the two restrictions into one filter shared by search() and section(). An empty gost_id
// counts as none. A named standard is resolved through the catalogue first, and one unknown there
// is still tried by its normalised designation.
GostTextIndex::CandidateFilter GostTextIndex::_allowed_indices(std::optional<std::string_view> gost_id,
                                                               bool current_only) const {
  CandidateFilter filter;
  if (!gost_id || gost_id->empty()) {
    if (current_only) {
      filter.all = false;
      // Points at the index's own mask instead of copying it, so the filter must not outlive the
      // index.
      filter.shared = &active_;
      filter.allowed = active_count_;
    }
    return filter;
  }
  const gost_kb::GostKB& kb = catalog();
  std::optional<gost_kb::Row> target = current_only ? kb.current_for(*gost_id) : kb.lookup(*gost_id);
  // When no current edition is found, the named edition itself is used, so its chunks can still be
  // returned.
  if (!target || target->empty()) target = kb.lookup(*gost_id);
  std::string norm;
  std::string key;
  if (target) {
    std::string target_id = gost_kb::cell(*target, "gost_id");
    // Must repeat the normalising and lower-casing of _load(), since the result is used as a key
    // into by_gost_ and by_key_.
    norm = brevane::text::lower(gost_kb::normalize_gost_id(target_id.empty() ? std::string(*gost_id) : target_id));
    std::string target_key = gost_kb::cell(*target, "node_key");
    key = brevane::text::lower(gost_kb::normalize_gost_id(target_key.empty() ? gost_kb::node_key_from_full(norm)
                                                                              : target_key));
  } else {
    norm = brevane::text::lower(gost_kb::normalize_gost_id(*gost_id));
    key = brevane::text::lower(gost_kb::node_key_from_full(norm));
  }
  // The edition's own chunks; the node key's only when the edition has none,
  // since every edition of a standard shares its node key.
  const std::vector<std::size_t>& edition = by_gost(norm);
  const std::vector<std::size_t>& chunks = edition.empty() ? by_key(key) : edition;
  filter.all = false;
  filter.own.assign(chunks_.size(), 0);
  for (std::size_t idx : chunks) {
    // Counted before the mark is set, so a repeated number counts once. With no chunks in either
    // list the count stays 0, and empty() lets the callers stop early.
    if (!filter.own[idx]) ++filter.allowed;
    filter.own[idx] = 1;
  }
  return filter;
}

// Adds up BM25 term by term, then boosts the chunks that gained a score, then sorts. A query of
// nothing but stop words or single characters returns no hits.
std::vector<TextHit> GostTextIndex::search(std::string_view query, std::optional<std::string_view> gost_id, int k,
                                           bool current_only) const {
  if (!available()) return {};
  const std::vector<std::string> q_tokens = tokenize(query);
  if (q_tokens.empty()) return {};
  const CandidateFilter allowed = _allowed_indices(gost_id, current_only);
  if (allowed.empty()) return {};

  std::vector<double> scores(chunks_.size(), 0.0);
  std::vector<char> scored(chunks_.size(), 0);
  std::vector<std::uint32_t> entered;  // chunks in the order of their first contribution
  std::set<std::string> distinct;
  for (const auto& term : q_tokens) {
    // A word repeated in the query contributes its BM25 part once.
    if (!distinct.insert(term).second) continue;
    const double idf = _idf(term);
    // _idf() gives 0.0 for a term that no chunk contains.
    if (idf <= 0) continue;
    for (const Posting& posting : postings(term)) {
      if (!allowed.allows(posting.chunk)) continue;
      // A separate flag records the first contribution, so each chunk enters the list once,
      // whatever its score.
      if (!scored[posting.chunk]) {
        scored[posting.chunk] = 1;
        entered.push_back(posting.chunk);
      }
      scores[posting.chunk] += bm25_term(idf, posting.count, doc_len_[posting.chunk], avg_len_);
    }
  }

  // Boosts, tested in the one-byte form of the texts (memmem skips by byte
  // pairs).
  const std::string phrase = phrase_alphabet(brevane::text::join(q_tokens, " "));
  std::vector<std::string> heading_tokens;
  for (const auto& token : q_tokens) heading_tokens.push_back(phrase_alphabet(token));
  static const std::string CONTENTS = phrase_alphabet("содержание");
  static const std::string TITLE_PAGE = phrase_alphabet("название документа");
  // Runs over chunks that already have a score; a boost alone cannot bring a chunk into the
  // results.
  for (std::uint32_t idx : entered) {
    double& score = scores[idx];
    const std::string& hay = phrase_hay_[idx];
    if (memmem(hay.data(), hay.size(), phrase.data(), phrase.size()) != nullptr) score += PHRASE_BOOST;
    const std::string& heading_low = phrase_heading_[idx];
    // Each query token found inside the heading adds 1.25, repeats included. Two such tokens plus
    // the phrase boost add 7.5.
    for (const auto& token : heading_tokens) {
      if (contains(heading_low, token)) score += HEADING_BOOST;
    }
    // Has to follow the additions, because it scales them as well: a contents page with BM25 4.0,
    // the phrase boost and one heading token has 10.25 and drops to about 3.59. The whole heading
    // must equal one of the two titles.
    if (heading_low == CONTENTS || heading_low == TITLE_PAGE) score *= CONTENTS_PENALTY;
  }

  // Best first; among equal scores, the chunk that entered first.
  std::vector<std::size_t> order(entered.size());
  // Sorts positions in the entered list, not chunk numbers, so comparing two positions settles a
  // tie by order of entry.
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  const std::size_t limit = std::min(order.size(), static_cast<std::size_t>(std::max(1, k)));
  // Puts just the first limit places in order, as the rest is not returned.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      const double sa = scores[entered[a]], sb = scores[entered[b]];
                      return sa != sb ? sa > sb : a < b;
                    });
  std::vector<TextHit> hits;
  hits.reserve(limit);
  for (std::size_t n = 0; n < limit; ++n) hits.push_back(_hit(entered[order[n]], scores[entered[order[n]]]));
  return hits;
}

// Compares headings as token strings, so case, punctuation and one-character section numbers play
// no part: "1 Область применения" and "область применения" are equal here. The text of a chunk is
// not consulted.
std::vector<TextHit> GostTextIndex::section(std::string_view gost_id, std::string_view heading, int k,
                                            bool current_only) const {
  const CandidateFilter allowed = _allowed_indices(gost_id, current_only);
  if (allowed.empty()) return {};
  const std::string needle = brevane::text::join(tokenize(heading), " ");
  // Without this test a request made only of stop words would match each chunk that has a heading.
  if (needle.empty()) return {};
  std::vector<std::string> needle_words = tokenize(heading);
  const double needle_len = static_cast<double>(code_point_length(needle));

  struct Candidate {
    double score;
    std::int64_t ordinal;
    std::size_t idx;
  };
  std::vector<Candidate> candidates;
  for (std::size_t idx = 0; idx < chunks_.size(); ++idx) {
    if (!allowed.allows(idx)) continue;
    const std::string& ht = heading_terms_[idx];
    if (ht.empty()) continue;  // a chunk without a heading is no section
    double score;
    if (contains(ht, needle) || contains(needle, ht)) {
      // 11.0 for the exact heading, less the more the two lengths differ.
      const double ht_len = static_cast<double>(code_point_length(ht));
      // For "область применения", 18 characters, against "область применения стандарта", 28
      // characters, the score is 10 + 18 / 28, about 10.64. Containment works in both directions,
      // so a heading shorter than the request also qualifies.
      score = SECTION_MATCH + std::min(needle_len, ht_len) / std::max(needle_len, ht_len);
    } else if (std::any_of(needle_words.begin(), needle_words.end(),
                           [&](const std::string& word) { return contains(ht, word); })) {
      // A flat score, however many words are shared, so it stays below any containment match. A
      // word also counts when it is only part of a heading word.
      score = SECTION_OVERLAP;
    } else {
      continue;
    }
    candidates.push_back({score, chunks_[idx].ordinal, idx});
  }
  // Chunks with equal scores follow their ordinal, and those with equal ordinals keep their order
  // in the index.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.ordinal < b.ordinal;
  });
  const std::size_t limit = std::min(candidates.size(), static_cast<std::size_t>(std::max(1, k)));
  std::vector<TextHit> hits;
  for (std::size_t n = 0; n < limit; ++n) hits.push_back(_hit(candidates[n].idx, candidates[n].score));
  return hits;
}

TextHit GostTextIndex::_hit(std::size_t idx, double score) const {
  // Throws std::out_of_range for a number that is not in the index.
  const TextChunk& chunk = chunks_.at(idx);
  // Filled by position, so this list must follow the field order of TextHit. Most neighbours are
  // strings, and swapping two of them would still compile.
  return TextHit{chunk.chunk_id,
                 chunk.gost_id,
                 chunk.node_key,
                 chunk.heading,
                 brevane::text::slice(chunk.text, 0, FRAGMENT_CHARS),
                 score,
                 chunk.source_file,
                 chunk.source_sha256,
                 chunk.ordinal,
                 chunk.validity_status};
}

std::vector<nlohmann::ordered_json> gost_text_search(std::string_view query, std::optional<std::string_view> gost_id,
                                                     int k, bool current_only) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& hit : gost_text_index().search(query, gost_id, k, current_only)) out.push_back(hit.as_dict());
  return out;
}

std::vector<nlohmann::ordered_json> gost_section(std::string_view gost_id, std::string_view heading, int k,
                                                 bool current_only) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& hit : gost_text_index().section(gost_id, heading, k, current_only)) out.push_back(hit.as_dict());
  return out;
}

}  // namespace serve::gost_text
