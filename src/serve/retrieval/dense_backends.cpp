#include "serve/retrieval/dense_backends.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"

#include <array>
#include <cstdio>

namespace serve::semantic_search {
namespace {

struct PrefixRule {
  std::string_view needle;
  std::string_view query;
  std::string_view passage;
};

constexpr std::array<PrefixRule, 5> PREFIX_RULES{{
    {"e5", "query: ", "passage: "},
    {"bge-m3", "", ""},
    {"nomic-embed-text-v2", "search_query: ", "search_document: "},
    {"nomic-embed-text-v1", "search_query: ", "search_document: "},
    {"embeddinggemma", "task: search result | query: ", "title: none | text: "},
}};

const std::vector<Doc>& no_docs() {
  static const std::vector<Doc> empty;
  return empty;
}

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::pair<std::string, std::string> _prefixes_for(std::string_view model_id) {
  const std::string lowered = brevane::text::lower(model_id);
  for (const auto& rule : PREFIX_RULES) {
    if (lowered.find(rule.needle) != std::string::npos) return {std::string(rule.query), std::string(rule.passage)};
  }
  return {};
}

std::string _build_progress_line(std::string_view name, std::int64_t done, std::int64_t total, double rate,
                                 double eta) {
  const double percent = total != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
  return "build " + std::string(name) + ": " + std::to_string(done) + "/" + std::to_string(total) + " (" +
         formatted("%4.1f", percent) + "%) " + formatted("%5.1f", rate) + " docs/s eta " + formatted("%5.0f", eta) +
         "s";
}

DenseBackend::DenseBackend(std::string name, std::string_view model, const DenseOptions& options)
    : name_(std::move(name)) {
  auto [query, passage] = _prefixes_for(model);
  query_prefix_ = options.query_prefix.value_or(std::move(query));
  passage_prefix_ = options.passage_prefix.value_or(std::move(passage));
  cache_dir_ = options.cache_dir ? *options.cache_dir : serve::config::settings().ROOT / ".cache" / "embed";
}

void DenseBackend::build(DocList docs) {
  docs_ = std::move(docs);
  fail();
}

Stats DenseBackend::stats() const {
  Stats out = Stats::object();
  out["docs"] = docs().size();
  out["dim"] = 0;
  out["index_bytes"] = 0;
  return out;
}

const std::vector<Doc>& DenseBackend::docs() const { return docs_ ? *docs_ : no_docs(); }

std::vector<Hit> DenseBackend::run_query(std::string_view, std::int64_t) const {
  fail();
  return {};
}

LlamaCppBackend::LlamaCppBackend(std::string model_ref, const DenseOptions& options,
                                 std::optional<std::string> embed_url)
    : DenseBackend("llamacpp:" + model_ref, model_ref, options),
      model_ref_(std::move(model_ref)),
      embed_url_(std::move(embed_url)) {}

void LlamaCppBackend::fail() const {
  throw ModelServerUnavailable("LlamaCppBackend needs the local model server's embeddings client, which this build "
                               "does not include. Use ZURAZA_RETRIEVER=bm25 for the zero-dependency path.");
}

EmbeddingBackend::EmbeddingBackend(std::string model_id, const DenseOptions& options)
    : DenseBackend("embed:" + model_id, model_id, options), model_id_(std::move(model_id)) {}

void EmbeddingBackend::fail() const {
  throw EmbeddingLibraryUnavailable("EmbeddingBackend needs a sentence-embedding library and a numeric-array library "
                                    "loaded into the service process; install them to embed in process. "
                                    "Use ZURAZA_RETRIEVER=bm25 for the zero-dependency path.");
}

}  // namespace serve::semantic_search
