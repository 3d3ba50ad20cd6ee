/*
 * Reads the chunk records once into an in-memory inverted index and supplies the lookups and
 * arithmetic that ranking needs. The constructor runs _load(), which passes each accepted line
 * through tokenize(), fold() and phrase_alphabet() and fills several vectors that share one chunk
 * number. Query text has to go through the same tokenize(), or its terms would not meet the stored
 * ones. gost_text_index() builds one shared instance under a lock on first use.
 */
#include "serve/gost/gost_text.h"

#include "serve/gost/data_file.h"
#include "serve/gost/gost_id.h"
#include "serve/foundation/json_lines.h"

#include "brevane/text/json_text.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace serve::gost_text {
namespace {

using brevane::text::from_code_points;
using brevane::text::to_code_points;

// Points and hyphens count only between letters or digits: "2.104-2006" is one token, and "2.104."
// at the end of a sentence gives "2.104". Ё and ё are listed separately because they lie outside
// the range А-я.
const brevane::text::Pattern& TOKEN_RE() {
  static const brevane::text::Pattern p("[A-Za-zА-Яа-яЁё0-9]+(?:[.\\-][A-Za-zА-Яа-яЁё0-9]+)*");
  return p;
}

const std::set<std::string, std::less<>>& STOP() {
  static const std::set<std::string, std::less<>> words{"а",  "в", "во", "для", "и",   "из", "или", "к",  "на",
                                                        "от", "по", "с", "со",  "and", "of", "the", "to"};
  return words;
}

// Lower-cases a token of TOKEN_RE's alphabet (ASCII letters and digits, А-я,
// Ё, ё) and reads ё as е; the full Unicode mapping agrees on this alphabet.
std::string fold_token(std::string_view token) {
  // Works on code points, where both alphabets keep capitals 0x20 below small letters: А, 0x0410,
  // becomes а, 0x0430. Ё and ё do not fit that pattern and go straight to е, 0x0435.
  std::u32string cps = to_code_points(token);
  for (char32_t& c : cps) {
    if (c >= U'A' && c <= U'Z') {
      c += 0x20;
    } else if (c >= 0x0410 && c <= 0x042F) {
      c += 0x20;
    } else if (c == 0x0401 || c == 0x0451) {
      c = 0x0435;
    }
  }
  return from_code_points(cps);
}

// A record field as text; missing, null, empty, zero and false read as "".
std::string as_text(const nlohmann::json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end()) return {};
  const nlohmann::json& v = *it;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "True" : "";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return v == 0 ? "" : v.dump();
    case nlohmann::json::value_t::number_float:
      return v.get<double>() == 0.0 ? "" : brevane::text::format_float(v.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return v.empty() ? "" : brevane::text::dumps(v);
    default:
      return {};
  }
}

// Lower-cased, with "ё" read as "е": the form in which boosts compare texts.
std::string fold(std::string_view text) {
  std::string low = brevane::text::lower(text);
  std::string out;
  out.reserve(low.size());
  // The letter sought takes two bytes in UTF-8, hence hit + 2. The break on npos comes before that
  // step, so the sum is never formed from npos.
  for (std::size_t pos = 0, hit; pos < low.size(); pos = hit + 2) {
    hit = low.find("ё", pos);
    if (hit == std::string::npos) {
      out.append(low, pos, std::string::npos);
      break;
    }
    out.append(low, pos, hit - pos);
    out.append("е");
  }
  return out;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view match : TOKEN_RE().find_all(text)) {
    std::string token = fold_token(match);
    // Tested after folding, so the stop words need only their lower-case form, and length is
    // counted in characters, not bytes.
    if (brevane::text::code_point_length(token) <= 1 || STOP().count(token)) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Expects text already folded: а, 0x0430, becomes 0x80 and я, 0x044F, becomes 0x9F, but a capital
// Cyrillic letter or ё would fall to 0xFF. One byte per character keeps the character order, so a
// substring stays a substring.
std::string phrase_alphabet(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  for (char32_t c : to_code_points(folded)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0x0430 && c <= 0x044F) {
      out += static_cast<char>(0x80 + (c - 0x0430));
    } else {
      out += static_cast<char>(0xFF);
    }
  }
  return out;
}

// With tf = 1 and a chunk of average length the denominator is 1 + 1.5 = 2.5 and the result is idf
// itself. At tf = 2 it is 5 / 3.5, about 1.43 idf, and it stays below 2.5 idf however often the
// term occurs. At twice the average length, tf = 1 gives about 0.69 idf. Lengths of zero are read
// as 1 to avoid dividing by zero.
double bm25_term(double idf, double tf, double doc_len, double avg_len) {
  const double dl = doc_len > 0 ? doc_len : 1.0;
  const double avg = avg_len > 0 ? avg_len : 1.0;
  const double denom = tf + K1 * (1.0 - B + B * dl / avg);
  return idf * (tf * (K1 + 1.0)) / denom;
}

// An empty root counts as none given. path_ is built from root_, so root_ must stay declared
// before it in the class.
GostTextIndex::GostTextIndex(std::optional<fs::path> root, const gost_kb::GostKB* catalog)
    : root_(root && !root->empty() ? *root : _resolve_root()), path_(root_ / CHUNK_FILE), catalog_(catalog) {
  _load();
}

fs::path GostTextIndex::_resolve_root() { return gost_kb::GostKB::_resolve_root(); }

void GostTextIndex::_load() {
  auto content = gost_kb::read_optional_text(path_);
  if (!content) return;
  std::map<std::string, std::string, std::less<>> normalised;  // designations repeat chunk after chunk
  // Returns a reference into the map, which remains valid when later entries are added.
  auto normalise = [&](const std::string& value) -> const std::string& {
    auto it = normalised.find(value);
    if (it == normalised.end()) {
      it = normalised.emplace(value, brevane::text::lower(gost_kb::normalize_gost_id(value))).first;
    }
    return it->second;
  };
  std::uint64_t total_len = 0;
  // Rows parse as nlohmann::json, which accepts a leading byte-order mark.
  serve::kb::for_each_line(*content, [&](std::string_view line, std::size_t) {
    if (serve::kb::is_blank(line) || brevane::text::first_too_deep_bracket(line)) return;
    // With exceptions switched off, a malformed line comes back as a discarded value and costs
    // only itself, not the whole load.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;

    // The chunk's number, taken before anything is stored. From here on there is no early return:
    // each per-chunk vector must grow by exactly one, or the numbers in the postings would point
    // at the wrong entries.
    const std::size_t idx = chunks_.size();
    TextChunk chunk;
    chunk.chunk_id = as_text(record, "chunk_id");
    chunk.gost_id = as_text(record, "gost_id");
    chunk.node_key = as_text(record, "node_key");
    chunk.heading = as_text(record, "heading");
    chunk.text = as_text(record, "text");
    chunk.source_file = as_text(record, "source_file");
    chunk.source_sha256 = as_text(record, "source_sha256");
    chunk.validity_status = as_text(record, "validity_status");
    chunk.ordinal = record.contains("ordinal") ? _safe_int(record["ordinal"]) : 0;

    // A blank designation or node key is not filed, so chunks without one do not gather under the
    // empty key.
    if (const std::string& gid = normalise(chunk.gost_id); !gid.empty()) by_gost_[gid].push_back(idx);
    if (const std::string& key = normalise(chunk.node_key); !key.empty()) by_key_[key].push_back(idx);

    std::map<std::string, std::uint32_t> counts;
    std::uint32_t length = 0;
    // Designation and heading are counted along with the text, so their words add to term
    // frequency and to chunk length.
    for (auto& token : tokenize(chunk.gost_id + " " + chunk.heading + " " + chunk.text)) {
      ++counts[std::move(token)];
      ++length;
    }
    doc_len_.push_back(length);
    total_len += length;
    // Counting first gives one posting per term and chunk. Since idx only grows, each list ends up
    // ascending by chunk.
    for (const auto& [term, count] : counts) postings_[term].push_back({static_cast<std::uint32_t>(idx), count});

    std::string heading_terms;
    for (const auto& token : tokenize(chunk.heading)) heading_terms += (heading_terms.empty() ? "" : " ") + token;
    heading_terms_.push_back(std::move(heading_terms));
    phrase_heading_.push_back(phrase_alphabet(fold(chunk.heading)));
    phrase_hay_.push_back(phrase_alphabet(fold(chunk.heading + " " + chunk.text)));
    const bool active = chunk.validity_status == "active";
    active_.push_back(active ? 1 : 0);
    active_count_ += active ? 1 : 0;
    // Moved in last, because the lines above still read the chunk's fields.
    chunks_.push_back(std::move(chunk));
  });
  avg_len_ = chunks_.empty() ? 0.0 : static_cast<double>(total_len) / static_cast<double>(chunks_.size());
}

const std::vector<Posting>& GostTextIndex::postings(const std::string& term) const {
  // A static empty list lets the method return a reference for unknown terms too.
  static const std::vector<Posting> none;
  auto it = postings_.find(term);
  return it == postings_.end() ? none : it->second;
}

const std::vector<std::size_t>& GostTextIndex::by_gost(const std::string& key) const {
  static const std::vector<std::size_t> none;
  auto it = by_gost_.find(key);
  return it == by_gost_.end() ? none : it->second;
}

const std::vector<std::size_t>& GostTextIndex::by_key(const std::string& key) const {
  static const std::vector<std::size_t> none;
  auto it = by_key_.find(key);
  return it == by_key_.end() ? none : it->second;
}

// The 1 inside the logarithm keeps the result positive even for a term found in each chunk. With
// 100 chunks, df = 1 gives ln(1 + 99.5 / 1.5), about 4.21, and df = 100 gives about 0.005.
double GostTextIndex::_idf(const std::string& term) const {
  const double df = static_cast<double>(postings(term).size());
  if (df <= 0) return 0.0;
  const double n = static_cast<double>(chunks_.size());
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

const GostTextIndex& gost_text_index() {
  static std::mutex mutex;
  static std::unique_ptr<const GostTextIndex> instance;
  // Held during the build, so threads that arrive meanwhile wait for the one index instead of
  // loading their own.
  std::lock_guard lock(mutex);
  if (!instance) instance = std::make_unique<const GostTextIndex>();
  return *instance;
}

}  // namespace serve::gost_text
