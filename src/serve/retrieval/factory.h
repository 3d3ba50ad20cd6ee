// Choosing a retrieval backend by kind name, the process's default backend
// built over the default corpus, and the convenience entry points over it.
//
//   auto r = make_retriever("bm25");          // unbuilt
//   default_retriever()->query(task, 8);      // hybrid unless ZURAZA_RETRIEVER says otherwise
//   semantic_block("Создай эскиз", 8)         // "Semantically relevant ZURAZA API ...\n  - [member] ..."
//   invalidate_retrieval();                   // after a knowledge-base reload
//
// Kinds: bm25 (and the empty text), embed|embedding|st, llamacpp|gguf|llama,
// hybrid|fusion|rrf; anything else throws std::invalid_argument. The default
// backend is cached per knowledge base; a failed build caches nothing. The
// first build of a knowledge base's default backend is serialised, so a
// process builds one; invalidate_retrieval drops that knowledge base's
// default backend and cached corpora (backends already handed out stay
// usable). All entry points are thread-safe.
#pragma once

#include "serve/retrieval/kb_files.h"
#include "serve/retrieval/retriever.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

inline constexpr const char* DEFAULT_EMBED_MODEL = "intfloat/multilingual-e5-small";
inline constexpr const char* DEFAULT_LLAMACPP_MODEL = "llama-server";

// A new, unbuilt backend. `kind` absent (not merely empty) with
// ZURAZA_RETRIEVER unset or empty selects hybrid; otherwise the first
// non-empty of `kind`, ZURAZA_RETRIEVER and "bm25", trimmed and lower-cased.
// The model id is the first non-empty of `model_id`, ZURAZA_EMBED_MODEL and
// the kind's default. `kb` names the edge and validation files a hybrid
// backend reads when built (default: the configured knowledge base).
std::unique_ptr<Retriever> make_retriever(std::optional<std::string> kind = std::nullopt,
                                          std::optional<std::string> model_id = std::nullopt,
                                          const std::optional<KbFiles>& kb = std::nullopt);

// make_retriever() built over load_corpus() of `kb`; the same object on
// every call until invalidate_retrieval(kb).
std::shared_ptr<const Retriever> default_retriever(const KbFiles& kb = KbFiles::configured());

// Drops the default backend and the cached corpora of `kb`: the next call
// reads the knowledge base again.
void invalidate_retrieval(const KbFiles& kb = KbFiles::configured());

// invalidate_retrieval(kb), then a freshly built default backend.
std::shared_ptr<const Retriever> rebuild_default_retriever(const KbFiles& kb = KbFiles::configured());

// The default backend's hits for the query.
std::vector<Hit> search(std::string_view query, std::int64_t k = DEFAULT_K);

// "Semantically relevant ZURAZA API (by meaning, not exact words):" and one
// "  - [kind] symbol :: snippet" line per hit (snippets of at most 140 code
// points, longer texts cut to 137 and "..."); the empty text without hits.
std::string semantic_block(std::string_view query, std::int64_t k = DEFAULT_K);
// The block for given hits.
std::string semantic_block_of(const std::vector<Hit>& hits);

}  // namespace serve::semantic_search
