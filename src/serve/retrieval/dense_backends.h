// The two dense retrieval backends as far as this build has them: their
// names, embedding prefixes and cache folder, and the build progress line.
// Neither can embed yet (no model-server client, no sentence-embedding
// library in the process), so build() and query() fail with the backend's
// own unavailability error; the hybrid backend then runs without its dense
// half and the search endpoint falls back to BM25.
//
//   LlamaCppBackend dense("multilingual-e5-small");
//   dense.name()            // "llamacpp:multilingual-e5-small"
//   dense.query_prefix()    // "query: "
//   dense.build(docs);      // throws ModelServerUnavailable
//
// Construction touches nothing outside the object. Not shared while built.
#pragma once

#include "serve/retrieval/retriever.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace serve::semantic_search {

namespace fs = std::filesystem;

// The model server's embeddings cannot be requested from this process.
class ModelServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The in-process sentence-embedding library cannot be loaded.
class EmbeddingLibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (query prefix, passage prefix) of the first rule whose needle occurs in the
// lower-cased model id: e5, bge-m3, nomic-embed-text-v2, nomic-embed-text-v1,
// embeddinggemma; two empty texts when none does.
std::pair<std::string, std::string> _prefixes_for(std::string_view model_id);

// "build <name>: <done>/<total> (<P>%) <R> docs/s eta <E>s" with P in %4.1f,
// R in %5.1f and E in %5.0f.
std::string _build_progress_line(std::string_view name, std::int64_t done, std::int64_t total, double rate,
                                 double eta);

// Optional construction arguments shared by both dense backends.
struct DenseOptions {
  std::optional<std::string> query_prefix;    // absent: by the prefix rules
  std::optional<std::string> passage_prefix;  // absent: by the prefix rules
  std::optional<fs::path> cache_dir;          // absent: <ROOT>/.cache/embed
};

class DenseBackend : public Retriever {
 public:
  const std::string& query_prefix() const { return query_prefix_; }
  const std::string& passage_prefix() const { return passage_prefix_; }
  const fs::path& cache_dir() const { return cache_dir_; }

  std::string name() const override { return name_; }
  // Keeps `docs`, then fails: nothing can be embedded in this build.
  void build(DocList docs) override;
  // "docs", "dim" (0) and "index_bytes" (0): no vectors exist.
  Stats stats() const override;
  const std::vector<Doc>& docs() const override;

 protected:
  DenseBackend(std::string name, std::string_view model, const DenseOptions& options);

 private:
  std::vector<Hit> run_query(std::string_view text, std::int64_t k) const override;
  [[noreturn]] virtual void fail() const = 0;

  std::string name_;
  std::string query_prefix_;
  std::string passage_prefix_;
  fs::path cache_dir_;
  DocList docs_;
};

// Embeddings from the local model server; the model reference only selects
// prefixes and names the vector cache.
class LlamaCppBackend final : public DenseBackend {
 public:
  explicit LlamaCppBackend(std::string model_ref, const DenseOptions& options = {},
                           std::optional<std::string> embed_url = std::nullopt);
  const std::string& model_ref() const { return model_ref_; }
  const std::optional<std::string>& embed_url() const { return embed_url_; }

 private:
  [[noreturn]] void fail() const override;
  std::string model_ref_;
  std::optional<std::string> embed_url_;
};

// Embeddings from a sentence-embedding library inside the process.
class EmbeddingBackend final : public DenseBackend {
 public:
  explicit EmbeddingBackend(std::string model_id, const DenseOptions& options = {});
  const std::string& model_id() const { return model_id_; }

 private:
  [[noreturn]] void fail() const override;
  std::string model_id_;
};

}  // namespace serve::semantic_search
