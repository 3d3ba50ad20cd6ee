/*
 * Maps a kind name to a new backend and keeps one built default backend per knowledge base for the
 * search entry points. A default lookup takes its slot under the cache-wide lock, then builds or
 * reuses the backend under that slot's own lock, so a slow build holds up only callers of the same
 * knowledge base. Invalidation removes the slot from the map, while shared ownership keeps a slot
 * or backend alive for whoever still holds it.
 */
#include "serve/retrieval/factory.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "serve/retrieval/bm25.h"
#include "serve/retrieval/dense_backends.h"
#include "serve/retrieval/hybrid.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace serve::semantic_search {
namespace {

constexpr std::size_t SNIPPET_CHARS = 140;
constexpr const char* BLOCK_HEADING = "Semantically relevant ZURAZA API (by meaning, not exact words):";

std::string env_text(const char* name) { return brevane::runtime::process_env(name).value_or(""); }

std::string first_non_empty(std::initializer_list<std::string> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate.empty()) return candidate;
  }
  return {};
}

bool one_of(const std::string& kind, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (kind == name) return true;
  }
  return false;
}

// The validated symbols of a knowledge base other than the configured one;
// any failure gives the empty set.
std::shared_ptr<const ValidatedSymbols> validated_symbols_in(const KbFiles& kb) {
  try {
    return std::make_shared<const ValidatedSymbols>(serve::graph_search::read_validated_symbols(kb.validation_results));
  } catch (const std::exception&) {
    return std::make_shared<const ValidatedSymbols>();
  }
}

struct DefaultSlot {
  std::mutex build_mutex;  // serialises the first build of this knowledge base
  std::shared_ptr<const Retriever> retriever;
};

struct DefaultCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DefaultSlot>> slots;  // by nodes path
};

DefaultCache& default_cache() {
  static DefaultCache cache;
  return cache;
}

std::shared_ptr<DefaultSlot> slot_for(const KbFiles& kb) {
  auto& cache = default_cache();
  std::lock_guard lock(cache.mutex);
  // A new key starts as a null pointer and is filled under the same lock, so concurrent callers
  // for one nodes path get the same slot.
  auto& slot = cache.slots[kb.nodes.string()];
  if (!slot) slot = std::make_shared<DefaultSlot>();
  return slot;
}

}  // namespace

std::unique_ptr<Retriever> make_retriever(std::optional<std::string> kind, std::optional<std::string> model_id,
                                          const std::optional<KbFiles>& kb) {
  std::string chosen;
  // An absent kind differs from an empty one: with the variable unset, absent gives hybrid, while
  // "" falls through the candidates to bm25.
  if (!kind && env_text("ZURAZA_RETRIEVER").empty()) {
    chosen = "hybrid";
  } else {
    chosen = first_non_empty({kind.value_or(""), env_text("ZURAZA_RETRIEVER"), "bm25"});
  }
  const std::string normalised = brevane::text::lower(brevane::text::strip(chosen));
  const auto model = [&](const char* fallback) {
    return first_non_empty({model_id.value_or(""), env_text("ZURAZA_EMBED_MODEL"), fallback});
  };

  // The empty name is still reachable here: a kind of "  " counts as non-empty above and is
  // stripped to "" only afterwards.
  if (one_of(normalised, {"bm25", ""})) return std::make_unique<Bm25Backend>();
  if (one_of(normalised, {"embed", "embedding", "st"})) return std::make_unique<EmbeddingBackend>(model(DEFAULT_EMBED_MODEL));
  if (one_of(normalised, {"llamacpp", "gguf", "llama"})) {
    return std::make_unique<LlamaCppBackend>(model(DEFAULT_LLAMACPP_MODEL));
  }
  if (one_of(normalised, {"hybrid", "fusion", "rrf"})) {
    HybridArgs args;
    args.model_ref = model(DEFAULT_HYBRID_MODEL);
    // For the configured knowledge base, or none given, both fields keep their HybridArgs
    // defaults.
    if (kb && !(*kb == KbFiles::configured())) {
      args.edges_path = kb->edges;
      args.validated = validated_symbols_in(*kb);
    }
    return std::make_unique<HybridBackend>(std::move(args));
  }
  throw std::invalid_argument("unknown retriever kind: '" + normalised + "' (use bm25|embed|llamacpp|hybrid)");
}

std::shared_ptr<const Retriever> default_retriever(const KbFiles& kb) {
  const auto slot = slot_for(kb);
  std::lock_guard build_lock(slot->build_mutex);
  // Callers that waited on the lock during the first build find its result here and do not build
  // again.
  if (slot->retriever) return slot->retriever;
  std::shared_ptr<Retriever> retriever = make_retriever(std::nullopt, std::nullopt, kb);
  retriever->build(load_corpus(DEFAULT_KINDS(), kb));
  // Stored only once build has returned; if loading or building throws, the slot stays empty and
  // the next call tries again.
  slot->retriever = retriever;
  return retriever;
}

void invalidate_retrieval(const KbFiles& kb) {
  {
    // The inner scope releases the cache lock before the corpora are dropped, so lookups of other
    // knowledge bases do not wait for that.
    auto& cache = default_cache();
    std::lock_guard lock(cache.mutex);
    // A build in progress keeps its own slot and finishes into it; later
    // callers get a new slot and build again.
    cache.slots.erase(kb.nodes.string());
  }
  invalidate_corpus(kb);
}

std::shared_ptr<const Retriever> rebuild_default_retriever(const KbFiles& kb) {
  invalidate_retrieval(kb);
  return default_retriever(kb);
}

// The temporary shared pointer lives until the query returns, so a concurrent invalidation cannot
// destroy the backend in use.
std::vector<Hit> search(std::string_view query, std::int64_t k) { return default_retriever()->query(query, k); }

std::string semantic_block_of(const std::vector<Hit>& hits) {
  if (hits.empty()) return {};
  std::string out = BLOCK_HEADING;
  for (const Hit& hit : hits) {
    std::string snippet = hit.text;
    // Lengths are in code points, so a cut never splits a UTF-8 sequence: 140 pass whole, 141
    // become 137 plus three dots.
    if (brevane::text::code_point_length(snippet) > SNIPPET_CHARS) {
      snippet = brevane::text::slice(snippet, 0, SNIPPET_CHARS - 3) + "...";
    }
    out += "\n  - [" + hit.kind + "] " + hit.symbol + " :: " + snippet;
  }
  return out;
}

std::string semantic_block(std::string_view query, std::int64_t k) { return semantic_block_of(search(query, k)); }

}  // namespace serve::semantic_search
