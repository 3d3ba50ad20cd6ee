/*
 * Answers a text query by fusing rankings of documented symbols and then widening the result along
 * symbol links. build() fetches a lexical index from a process-wide table, then builds the dense
 * half unless that is switched off, and it has to finish before queries run. run_query() sums
 * reciprocal-rank shares in an Accumulator, adds boosts to each fused entry, and afterwards merges
 * further candidates by keeping the higher score per symbol. A dense failure in either method is
 * recorded under a lock, leaving the lexical half in use, or is rethrown, depending on one
 * setting.
 */
#include "serve/retrieval/hybrid.h"

#include "serve/foundation/config.h"
#include "serve/graph/safe_int.h"
#include "serve/retrieval/dense_backends.h"
#include "serve/retrieval/env.h"
#include "serve/retrieval/query_intent.h"
#include "serve/retrieval/rerank.h"
#include "serve/retrieval/shared_builds.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <typeinfo>

namespace serve::semantic_search {
namespace {

// Stored by build() as the dense error, so stats() can explain an unavailable dense half that
// never failed.
constexpr const char* DISABLED_TEXT = "disabled by ZURAZA_HYBRID_DISABLE_DENSE";

// Expansion factors and thresholds of the seeds' graph neighbourhood.
constexpr double OWNER_FACTOR = 0.92;
constexpr double OWNER_EXTRA = 0.02;
constexpr double RETURN_FACTOR = 0.82;
constexpr double RETURN_EXTRA = 0.018;
// Neighbours and members start from a fraction of the seed's score, before their own boosts: a
// seed at 0.08 gives a neighbour 0.02 and a member 0.0176.
constexpr double NEIGHBOUR_FACTOR = 0.25;
constexpr double MEMBER_FACTOR = 0.22;
// Scales the task boost of PageRank candidates only; the other stages that use that boost add it
// whole.
constexpr double PPR_TASK_SHARE = 0.65;
// The structural boost of a member that shares nothing with the task.
constexpr double BARE_MEMBER_BOOST = 0.0015;

// The arguments serve as defaults for the environment values. Everything here is fixed at
// construction; only the score scale, offset and cap are read again by each query.
HybridSettings read_settings(const HybridArgs& args) {
  HybridSettings s{};
  s.rrf_k = _env_int("ZURAZA_HYBRID_RRF_K", args.rrf_k);
  s.bm25_weight = _env_float("ZURAZA_HYBRID_BM25_WEIGHT", args.bm25_weight);
  s.dense_weight = _env_float("ZURAZA_HYBRID_DENSE_WEIGHT", args.dense_weight);
  s.pool_mult = _env_int("ZURAZA_HYBRID_POOL_MULT", args.pool_mult);
  s.expand_per_hit = _env_int("ZURAZA_HYBRID_EXPAND_PER_HIT", args.expand_per_hit);
  s.validation_weight = _env_float("ZURAZA_HYBRID_VALIDATION_WEIGHT", args.validation_weight);
  s.multi_query = _env_on("ZURAZA_HYBRID_MULTI_QUERY", true);
  s.dense_multi_query = _env_on("ZURAZA_HYBRID_DENSE_MULTI_QUERY", false);
  // On by default, so the dense half runs only when the variable turns this off.
  s.disable_dense = _env_on("ZURAZA_HYBRID_DISABLE_DENSE", true);
  s.zero_embed_fallback = _env_on("ZURAZA_HYBRID_ZERO_EMBED_FALLBACK", true);
  s.ppr_enabled = _env_on("ZURAZA_HYBRID_PPR", false);
  s.ppr_iterations = _env_int("ZURAZA_HYBRID_PPR_ITERATIONS", 8);
  s.ppr_damping = _env_float("ZURAZA_HYBRID_PPR_DAMPING", 0.72);
  s.ppr_weight = _env_float("ZURAZA_HYBRID_PPR_WEIGHT", 1.0);
  s.ppr_max_nodes = _env_int("ZURAZA_HYBRID_PPR_MAX_NODES", 900);
  s.expand_seed_limit = _env_int("ZURAZA_HYBRID_EXPAND_SEED_LIMIT", 5);
  return s;
}

Hit hit_of(const Doc& doc, double score) { return Hit{doc.symbol, doc.kind, score, doc.text}; }

// Entries of `acc` best first; equal scores keep accumulator order.
std::vector<Accumulator::Entry> ranked(const Accumulator& acc) {
  // Sorts a copy, because the accumulator finds entries by their position and reordering them in
  // place would break its lookups.
  std::vector<Accumulator::Entry> out = acc.entries();
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return out;
}

// Uses the error-code overload, so a missing or unreadable file gives nothing instead of an
// exception.
std::optional<fs::file_time_type> written_time(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  return error ? std::nullopt : std::optional<fs::file_time_type>(time);
}

// The graph signals and the BM25 index are independent: built at once.
std::shared_ptr<const LexicalIndex> build_lexical_index(const DocList& docs, const fs::path& edges_path) {
  // The task borrows both parameters by reference. That holds because get() waits for it, and a
  // future from std::async also waits in its destructor if an exception leaves early.
  auto hints = std::async(std::launch::async, [&] { return _build_graph_hints(docs, edges_path); });
  auto lexical = std::make_shared<LexicalIndex>();
  lexical->edges_written = written_time(edges_path.empty() ? serve::config::settings().GRAPH_EDGES : edges_path);
  std::exception_ptr bm25_failure;
  try {
    // A BM25 failure is held back until the hints are collected, so when both fail the caller sees
    // the hints' exception.
    lexical->bm25.build(docs);
  } catch (...) {
    bm25_failure = std::current_exception();
  }
  lexical->hints = hints.get();  // its failure first, as when they were built one after the other
  if (bm25_failure) std::rethrow_exception(bm25_failure);
  return lexical;
}

using LexicalKey = std::pair<const std::vector<Doc>*, std::string>;

// One table for the process, created on first use. Builds and live_graph_hints() must form their
// keys alike to meet in it.
SharedBuilds<LexicalKey, LexicalIndex>& lexical_indexes() {
  static SharedBuilds<LexicalKey, LexicalIndex> shared;
  return shared;
}

// The lexical index of `docs` and `edges_path`, shared with every hybrid
// backend built over the same corpus and edge file while any of them lives.
// An index keeps its corpus alive, so a corpus address names one corpus.
std::shared_ptr<const LexicalIndex> shared_lexical_index(const DocList& docs, const fs::path& edges_path) {
  // The key is the corpus address and the path's text: equal documents in another vector, or
  // another spelling of the same path, count as a different index.
  return lexical_indexes().get(LexicalKey{docs.get(), edges_path.string()},
                               [&] { return build_lexical_index(docs, edges_path); });
}

}  // namespace

std::shared_ptr<const GraphHints> live_graph_hints(const DocList& docs, const fs::path& edges_path) {
  auto lexical = lexical_indexes().find(LexicalKey{docs.get(), edges_path.string()});
  // An index built over no named edge file read the configured one.
  if (!lexical && edges_path == serve::config::settings().GRAPH_EDGES) {
    // Indexes built with an empty path are filed under the empty string, so the configured path
    // needs this second lookup.
    lexical = lexical_indexes().find(LexicalKey{docs.get(), ""});
  }
  // Hints count as current only if a write time was recorded at build and the file still shows the
  // same one. A file deleted since then yields no time, which differs from the recorded one, so
  // the result is null.
  if (!lexical || !lexical->edges_written || written_time(edges_path) != lexical->edges_written) return nullptr;
  // The aliasing constructor points at the hints but shares ownership of the whole index, which
  // therefore lives as long as the caller holds the result.
  return std::shared_ptr<const GraphHints>(lexical, &lexical->hints);
}

std::string failure_text(const std::exception& error) {
  // Applied to a reference to a polymorphic class, typeid gives the dynamic type, so a
  // std::runtime_error with the message "bad" ends up as "runtime_error: bad".
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  if (const auto colons = type.rfind("::"); colons != std::string::npos) type.erase(0, colons + 2);
  return type + ": " + error.what();
}

std::shared_ptr<const ValidatedSymbols> _validated_symbols() {
  static std::mutex mutex;
  static std::shared_ptr<const ValidatedSymbols> cached;
  // Held during the load as well, so threads arriving together wait for a single load instead of
  // each starting one.
  std::lock_guard lock(mutex);
  if (!cached) {
    try {
      cached = serve::graph_search::load_validated_symbols();
    } catch (const std::exception&) {
      // A validation file that cannot be used only loses the tie-break.
      cached = std::make_shared<const ValidatedSymbols>();
    }
    // A null result is also turned into the empty set, since callers dereference the pointer
    // without checking.
    if (!cached) cached = std::make_shared<const ValidatedSymbols>();
  }
  return cached;
}

// The pointer goes into a vector: a later add() or accumulate() of a new symbol may move the
// entries, so use it at once.
const Accumulator::Entry* Accumulator::find(std::string_view symbol) const {
  const auto it = positions_.find(symbol);
  return it == positions_.end() ? nullptr : &entries_[it->second];
}

void Accumulator::add(const Hit& hit, double score) {
  // The size before insertion is the index the new entry is about to take. Positions stay right
  // only while entries are neither removed nor reordered, which callers of the mutable entries()
  // must respect.
  const auto [it, inserted] = positions_.try_emplace(hit.symbol, entries_.size());
  if (inserted) {
    entries_.push_back({score, hit});
  } else if (score > entries_[it->second].score) {
    entries_[it->second] = {score, hit};
  }
}

void Accumulator::accumulate(const Hit& hit, double delta) {
  const auto [it, inserted] = positions_.try_emplace(hit.symbol, entries_.size());
  if (inserted) {
    entries_.push_back({delta, hit});
  } else {
    entries_[it->second].score += delta;
  }
}

// Members are initialised in declaration order, so model_ref_ has to stay declared before name_
// and dense_, which read it. Moving args.dense out first does not disturb read_settings(), which
// uses only the numbers.
HybridBackend::HybridBackend(HybridArgs args)
    : model_ref_(std::move(args.model_ref)),
      name_("hybrid:" + model_ref_),
      dense_(args.dense ? std::move(args.dense) : std::make_unique<LlamaCppBackend>(model_ref_)),
      settings_(read_settings(args)),
      edges_path_(std::move(args.edges_path)),
      validated_(std::move(args.validated)) {}

bool HybridBackend::dense_available() const {
  std::lock_guard lock(dense_mutex_);
  return dense_available_;
}

std::optional<std::string> HybridBackend::dense_error() const {
  std::lock_guard lock(dense_mutex_);
  return dense_error_;
}

void HybridBackend::dense_failed(const std::exception& error) const {
  // The bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block.
  if (!settings_.zero_embed_fallback) throw;
  std::lock_guard lock(dense_mutex_);
  // Later queries skip the dense half until another build() succeeds in setting it up.
  dense_available_ = false;
  dense_error_ = failure_text(error);
}

std::shared_ptr<const ValidatedSymbols> HybridBackend::validated() const {
  return validated_ ? validated_ : _validated_symbols();
}

double HybridBackend::_validation_boost(std::string_view symbol) const {
  return validated()->count(std::string(symbol)) ? settings_.validation_weight : 0.0;
}

void HybridBackend::build(DocList docs) {
  // A null list becomes an empty one, so the index key and both halves get a real corpus.
  if (!docs) docs = make_doc_list({});
  // If this throws, the previous lexical index stays in place and the dense half is untouched.
  lexical_ = shared_lexical_index(docs, edges_path_);
  if (settings_.disable_dense) {
    std::lock_guard lock(dense_mutex_);
    dense_available_ = false;
    dense_error_ = DISABLED_TEXT;
    return;
  }
  try {
    dense_->build(docs);
  } catch (const std::exception& error) {
    dense_failed(error);
    return;
  }
  // Locked only after the dense build: dense_failed() takes the same non-recursive mutex and would
  // deadlock if it were already held.
  std::lock_guard lock(dense_mutex_);
  dense_available_ = true;
  dense_error_.reset();
}

Stats HybridBackend::stats() const {
  Stats bm25 = lexical_->bm25.stats();
  Stats dense = Stats::object();
  const bool available = dense_available();
  if (available) {
    Stats reported = dense_->stats();
    if (reported.is_object()) dense = std::move(reported);
  }
  const auto index_bytes = [](const Stats& map) {
    return map.contains("index_bytes") ? serve::graph_search::_safe_int(map["index_bytes"]) : 0;
  };
  Stats out = Stats::object();
  out["docs"] = docs().size();
  // Summed before both objects are moved into the result. An unavailable dense half is an empty
  // object and counts as 0.
  out["index_bytes"] = index_bytes(bm25) + index_bytes(dense);
  out["bm25"] = std::move(bm25);
  out["dense"] = std::move(dense);
  out["dense_available"] = available;
  const auto error = dense_error();
  out["dense_error"] = error ? Stats(*error) : Stats(nullptr);
  return out;
}

std::vector<Hit> HybridBackend::run_query(std::string_view text, std::int64_t k) const {
  const HybridSettings& s = settings_;
  const QueryContext task(text);
  // Fetched once per query, so the per-symbol checks need no further lock.
  const auto validated_set = validated();
  const auto validation_boost = [&](std::string_view symbol) {
    return validated_set->count(std::string(symbol)) ? s.validation_weight : 0.0;
  };
  const auto structural = [&](std::string_view symbol, std::string_view kind) {
    return _structural_boost(task, symbol, kind, lexical_->hints);
  };

  // Each ranking is asked for more than k hits: k = 8 with a multiplier of 15 gives 120, while k =
  // 1 with a multiplier of 1 still gives 11.
  const std::int64_t pool = std::max(k * s.pool_mult, k + 10);
  std::vector<QueryVariant> bm25_queries =
      s.multi_query ? _query_variants(text) : std::vector<QueryVariant>{{std::string(text), 1.0}};

  Accumulator acc;
  // Keeps the first backend Hit per symbol, so the PageRank stage can reuse it instead of making
  // one from the Doc.
  serve::graph_search::StringMap<Hit> seen_hits;
  const auto fuse = [&](const Retriever& backend, const std::vector<QueryVariant>& queries, double weight) {
    for (const auto& variant : queries) {
      const auto hits = backend.query(variant.text, pool);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        const Hit& hit = hits[i];
        seen_hits.try_emplace(hit.symbol, hit);
        const auto rank = static_cast<std::int64_t>(i) + 1;
        // Only the rank counts, not the backend's own score, so rankings on different scales can
        // be summed. With the default weights and constant 60, first in BM25 and third in dense
        // gives 1.2/61 + 3.0/63, about 0.067.
        acc.accumulate(hit, (weight * variant.weight) / static_cast<double>(s.rrf_k + rank));
      }
    }
  };

  // Lexical and dense fusion.
  fuse(lexical_->bm25, bm25_queries, s.bm25_weight);
  if (dense_available()) {
    const std::vector<QueryVariant> dense_queries =
        s.dense_multi_query ? bm25_queries : std::vector<QueryVariant>{{std::string(text), 1.0}};
    try {
      fuse(*dense_, dense_queries, s.dense_weight);
    } catch (const std::exception& error) {
      // With the fallback on, shares already added by earlier dense variants stay in the sums.
      dense_failed(error);
    }
  }

  // Rerank in place.
  for (auto& entry : acc.entries()) {
    // Runs once fusion is complete, so boosts count once per symbol however many rankings found
    // it. The default validation weight of 0.02 is worth about one first place in BM25 (1.2/61).
    entry.score = ((entry.score + structural(entry.hit.symbol, entry.hit.kind)) + _task_boost(task, entry.hit)) +
                  validation_boost(entry.hit.symbol);
  }

  // Personalised PageRank over the graph signals.
  if (s.ppr_enabled && !acc.empty()) {
    ScoreList seeds;
    seeds.reserve(acc.entries().size());
    for (const auto& entry : acc.entries()) seeds.emplace_back(entry.hit.symbol, entry.score);
    // The node limit is at least three times the pool: a pool of 120 leaves the default 900, a
    // pool of 400 raises it to 1200.
    ScoreList ppr = _ppr_scores(seeds, lexical_->hints, s.ppr_iterations, s.ppr_damping, std::max(s.ppr_max_nodes, pool * 3));
    std::stable_sort(ppr.begin(), ppr.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Keeps the best two pools' worth, 240 for a pool of 120. The clamp stops a negative pool from
    // becoming a huge size.
    if (pool * 2 < static_cast<std::int64_t>(ppr.size())) ppr.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, pool * 2)));
    for (const auto& [symbol, p] : ppr) {
      const Doc* doc = lexical_->hints.doc(symbol);
      // Graph names without a Doc have no kind or text to return.
      if (!doc) continue;
      const auto seen = seen_hits.find(symbol);
      const Hit hit = seen != seen_hits.end() ? seen->second : hit_of(*doc, 0.0);
      const double candidate = s.ppr_weight * p + structural(hit.symbol, hit.kind) +
                               PPR_TASK_SHARE * _task_boost(task, hit) + validation_boost(symbol);
      // Keep-the-best, so PageRank can raise a fused score but never lower it.
      acc.add(hit, candidate);
    }
  }

  // Graph expansion of the best seeds.
  const std::vector<Accumulator::Entry> seeds = ranked(acc);
  const std::int64_t seed_count =
      std::min<std::int64_t>(static_cast<std::int64_t>(seeds.size()), std::min(pool, s.expand_seed_limit));
  for (std::int64_t i = 0; i < seed_count; ++i) {
    const Hit& seed = seeds[static_cast<std::size_t>(i)].hit;
    // Read from the accumulator, not the snapshot, because expanding an earlier seed may have
    // raised this one. The lookup cannot miss, as entries are never removed.
    const double base = acc.find(seed.symbol)->score;
    if (seed.kind == "member") {
      const std::pair<const std::string_view*, std::pair<double, double>> targets[] = {
          {lexical_->hints.member_owner(seed.symbol), {OWNER_FACTOR, OWNER_EXTRA}},
          {lexical_->hints.member_returns(seed.symbol), {RETURN_FACTOR, RETURN_EXTRA}},
      };
      for (const auto& [target, factors] : targets) {
        const Doc* doc = target ? lexical_->hints.doc(*target) : nullptr;
        if (!doc) continue;
        const Hit hit = _expanded_hit(base, *doc, factors.first, factors.second);
        acc.add(hit, hit.score + structural(doc->symbol, doc->kind));
      }
    }
    const auto neighbours = lexical_->hints.neighbors(seed.symbol);
    // A negative setting is clamped to 0 before the unsigned conversion. The cut comes before the
    // checks below, so a skipped neighbour still uses up a place.
    const std::size_t neighbour_count =
        std::min<std::size_t>(neighbours.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, s.expand_per_hit)));
    for (std::size_t j = 0; j < neighbour_count; ++j) {
      const Doc* doc = lexical_->hints.doc(neighbours[j]);
      if (!doc) continue;
      const double sb = structural(doc->symbol, doc->kind);
      if (sb <= BARE_MEMBER_BOOST) continue;
      const Hit hit = hit_of(*doc, base * NEIGHBOUR_FACTOR);
      acc.add(hit, (hit.score + sb) + _task_boost(task, hit));
    }
    if (seed.kind == "type") {
      std::vector<std::pair<std::pair<double, std::string>, const Doc*>> members;
      for (const auto& symbol : lexical_->hints.owner_members(seed.symbol)) {
        if (const Doc* doc = lexical_->hints.doc(symbol)) members.emplace_back(_member_priority(task, *doc), doc);
      }
      // Compares only the priority pair, larger first, and keeps first-seen order on full ties.
      // Unlike neighbours, members are sorted before the cut, so the limit keeps the highest
      // priorities.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      const std::size_t member_count =
          std::min<std::size_t>(members.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, s.expand_per_hit)));
      for (std::size_t j = 0; j < member_count; ++j) {
        const Doc& doc = *members[j].second;
        const double sb = structural(doc.symbol, doc.kind);
        const double tb = _task_boost(task, hit_of(doc, 0.0));
        // A member with only a bare structural boost still gets in when its text earns a task
        // boost.
        if (sb <= BARE_MEMBER_BOOST && tb <= 0.0) continue;
        const Hit hit = hit_of(doc, base * MEMBER_FACTOR);
        acc.add(hit, (hit.score + sb) + tb);
      }
    }
  }

  // Final ranking and score mapping.
  std::vector<Accumulator::Entry> best = ranked(acc);
  // A negative k gives an empty result.
  best.resize(std::min<std::size_t>(best.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, k))));
  const double scale = _env_float("ZURAZA_HYBRID_SCORE_SCALE", 0.25);
  const double offset = _env_float("ZURAZA_HYBRID_SCORE_OFFSET", 0.0);
  const double cap = _env_float("ZURAZA_HYBRID_SCORE_CAP", 1.0);
  std::vector<Hit> hits;
  hits.reserve(best.size());
  for (const auto& entry : best) {
    Hit hit = entry.hit;
    // Replaces whatever score the stored Hit carried. With the default scale 0.25, offset 0 and
    // cap 1, an entry at 0.08 becomes 0.02 and one at 5.0 is cut to 1.0. Mapping follows the sort,
    // so capped hits keep their order.
    hit.score = std::min(cap, std::max(0.0, entry.score * scale - offset));
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace serve::semantic_search
