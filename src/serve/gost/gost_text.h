// Full-text search over the GOST text chunks of text_chunks.jsonl: the GOST
// tokenizer, an in-memory inverted index (postings per term) ranked by BM25
// with phrase and heading boosts, and the lookup of one standard's section.
//
//   const GostTextIndex& index = gost_text_index();
//   index.search("основная надпись", std::nullopt, 8, true);  // best first
//   index.section("2.104", "Область применения");
//
// An index is built completely by its constructor and never changes, so any
// number of threads may query it at once. Queries limited to one standard, or
// to current standards, consult a GOST catalogue: the one given to the
// constructor (which must outlive the index) or the process-wide gost_kb().
#pragma once

#include "serve/gost/gost_kb.h"

#include "brevane/text/number.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace serve::gost_text {

namespace fs = std::filesystem;

inline constexpr double K1 = 1.5;                 // BM25 term-frequency saturation
inline constexpr double B = 0.75;                 // BM25 length normalisation
inline constexpr double PHRASE_BOOST = 5.0;       // whole query phrase in heading and text
inline constexpr double HEADING_BOOST = 1.25;     // per query token found in the heading
inline constexpr double CONTENTS_PENALTY = 0.35;  // contents and title-page chunks rank low
inline constexpr double SECTION_MATCH = 10.0;     // heading contains, or is part of, the request
inline constexpr double SECTION_OVERLAP = 5.0;    // heading shares a word with the request
inline constexpr std::size_t FRAGMENT_CHARS = 1600;
inline constexpr const char* CHUNK_FILE = "text_chunks.jsonl";

// Lower-cased tokens of a text ("ё" read as "е"), without one-character
// tokens and stop words, in text order with repeats.
std::vector<std::string> tokenize(std::string_view text);

// A folded text in the one-byte form of the phrase test (see phrase_hay_).
std::string phrase_alphabet(std::string_view folded);

// The lenient integer rule for JSON values, used for the chunk ordinals.
using brevane::text::_safe_int;

// One term's BM25 contribution to one chunk.
double bm25_term(double idf, double tf, double doc_len, double avg_len);

// One search or section result.
struct TextHit {
  std::string chunk_id;
  std::string gost_id;
  std::string node_key;
  std::string heading;
  std::string fragment;  // the first FRAGMENT_CHARS characters of the text
  double score = 0.0;
  std::string source_file;
  std::string source_sha256;
  std::int64_t ordinal = 0;
  std::string validity_status;

  // The ten fields in order, the score rounded to four decimal places.
  nlohmann::ordered_json as_dict() const;
};

// The fields of one chunk record that the index reads, as text.
struct TextChunk {
  std::string chunk_id;
  std::string gost_id;
  std::string node_key;
  std::string heading;
  std::string text;
  std::string source_file;
  std::string source_sha256;
  std::string validity_status;
  std::int64_t ordinal = 0;
};

struct Posting {
  std::uint32_t chunk;  // index into chunks()
  std::uint32_t count;  // occurrences of the term in that chunk
};

class GostTextIndex {
 public:
  // Loads <root>/text_chunks.jsonl; with no root, the folder of
  // _resolve_root(). A missing or unreadable file gives an empty index.
  // Blank lines, lines that are not valid UTF-8 and lines that are not JSON
  // objects are skipped.
  explicit GostTextIndex(std::optional<fs::path> root = std::nullopt,
                         const gost_kb::GostKB* catalog = nullptr);

  // The GOST data folder, resolved as the catalogue resolves it.
  static fs::path _resolve_root();

  const fs::path& root() const { return root_; }
  const fs::path& path() const { return path_; }
  const std::vector<TextChunk>& chunks() const { return chunks_; }
  bool available() const { return !chunks_.empty(); }
  const std::vector<std::uint32_t>& doc_len() const { return doc_len_; }
  double avg_len() const { return avg_len_; }
  // The postings of a term, ascending by chunk; empty for an unknown term.
  const std::vector<Posting>& postings(const std::string& term) const;
  // Chunks per normalised, lower-cased designation and node key.
  const std::vector<std::size_t>& by_gost(const std::string& key) const;
  const std::vector<std::size_t>& by_key(const std::string& key) const;

  // ln(1 + (N - df + 0.5) / (df + 0.5)); 0.0 for a term in no chunk.
  double _idf(const std::string& term) const;

  // Chunks ranked for a free-text query, at most max(1, k). With gost_id,
  // only the chunks of that edition (with current_only, of its current
  // replacement), or of its node key when the edition has no chunks of its
  // own; without gost_id and with current_only, only chunks of active
  // standards.
  std::vector<TextHit> search(std::string_view query, std::optional<std::string_view> gost_id = std::nullopt,
                              int k = 8, bool current_only = true) const;
  // Chunks of one standard whose heading matches the requested heading, best
  // first, at most max(1, k); an exact heading ranks first and chunks without
  // a heading never match. Empty when nothing matches.
  std::vector<TextHit> section(std::string_view gost_id, std::string_view heading, int k = 12,
                               bool current_only = true) const;

  TextHit _hit(std::size_t idx, double score) const;

 private:
  // Which chunks a query may return: all, the active ones, or a given set.
  struct CandidateFilter {
    bool all = true;
    const std::vector<char>* shared = nullptr;  // a mask kept by the index
    std::vector<char> own;                      // a mask made for one query
    std::size_t allowed = 0;                    // chunks let through, when not all
    bool allows(std::size_t idx) const { return all || (shared ? (*shared)[idx] : own[idx]); }
    bool empty() const { return !all && allowed == 0; }
  };

  void _load();
  CandidateFilter _allowed_indices(std::optional<std::string_view> gost_id, bool current_only) const;
  const gost_kb::GostKB& catalog() const;

  fs::path root_;
  fs::path path_;
  const gost_kb::GostKB* catalog_;
  std::vector<TextChunk> chunks_;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  std::vector<std::uint32_t> doc_len_;
  double avg_len_ = 0.0;
  std::unordered_map<std::string, std::vector<std::size_t>> by_gost_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
  // Per chunk, precomputed for the boosts and the section lookup.
  // The heading, and the heading, a blank and the text, folded and in one
  // byte per character: ASCII as itself, а-я as 0x80-0x9F, any other
  // character as 0xFF. Query tokens are made of ASCII and а-я only, so
  // substring and equality tests give the same answers as on the UTF-8
  // texts, over fewer bytes and with fewer false first-byte matches.
  std::vector<std::string> phrase_heading_;
  std::vector<std::string> phrase_hay_;
  std::vector<std::string> heading_terms_;  // heading tokens joined by blanks
  std::vector<char> active_;
  std::size_t active_count_ = 0;
};

// The process-wide index, built on first use from the default folder. A
// failed build stores nothing and the next call tries again.
const GostTextIndex& gost_text_index();

// search() and section() of the process-wide index, each hit as_dict().
std::vector<nlohmann::ordered_json> gost_text_search(std::string_view query,
                                                     std::optional<std::string_view> gost_id = std::nullopt,
                                                     int k = 8, bool current_only = true);
std::vector<nlohmann::ordered_json> gost_section(std::string_view gost_id, std::string_view heading, int k = 12,
                                                 bool current_only = true);

}  // namespace serve::gost_text
