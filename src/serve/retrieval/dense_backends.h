// The two dense retrieval backends: LlamaCppBackend embeds through the local
// model server with a resumable vector-cache build, EmbeddingBackend through
// a sentence-embedding library in the process. Both share the embedding
// prefix rules, the vector cache (one NPZ file per model and corpus
// signature under <ROOT>/.cache/embed), the cosine query and the counters.
//
//   LlamaCppBackend dense("multilingual-e5-small");
//   dense.build(docs);               // from the cache file, else embeds and writes it
//   dense.query("create a sketch");  // best 8 by cosine similarity
//
// Builds of one cache file in this process run one at a time: a second
// backend of the same model reference and corpus waits for the first and
// reads the file it wrote instead of embedding the corpus again.
//
// Errors of the model server or the library propagate out of build() and
// query(); query() before a completed build throws DenseNotBuilt. Build once
// before sharing; afterwards query() and stats() may run on many threads.
#pragma once

#include "serve/retrieval/npy.h"
#include "serve/retrieval/retriever.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace serve::semantic_search {

namespace fs = std::filesystem;

// A query reached a dense backend whose build never completed.
class DenseNotBuilt : public std::runtime_error {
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

// Every code point other than A-Z, a-z, 0-9, ".", "_" and "-" becomes "_".
std::string _safe_model_name(std::string_view model);

// The files of one model and corpus signature in a cache folder.
struct VectorCacheFiles {
  fs::path final_file;    // <safe model>__<sig>.npz
  fs::path partial_npy;   // <safe model>__<sig>.partial.npy
  fs::path partial_json;  // <safe model>__<sig>.partial.json
  fs::path legacy_npz;    // <safe model>__<sig>.partial.npz
  static VectorCacheFiles of(const fs::path& cache_dir, std::string_view model, std::string_view signature);
};

// The rows of `vectors` as unit-length float rows (all-zero rows stay zero).
// Throws std::runtime_error for no vectors or vectors of unequal length.
Matrix _unit_rows(const std::vector<std::vector<float>>& vectors);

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
  const std::optional<Matrix>& matrix() const { return matrix_; }
  fs::path _cache_path(std::string_view signature) const;

  std::string name() const override { return name_; }
  // "docs", "dim" and "index_bytes" (0 and 0 without a matrix).
  Stats stats() const override;
  const std::vector<Doc>& docs() const override;

  // One unit-length row per text, each text sent as prefix + _bound_text(text).
  virtual Matrix _encode(const std::vector<std::string>& texts, const std::string& prefix) const = 0;

 protected:
  DenseBackend(std::string name, std::string model, const DenseOptions& options);
  const std::string& cache_model() const { return cache_model_; }
  void set_docs(DocList docs) { docs_ = std::move(docs); }
  void set_matrix(Matrix matrix) { matrix_ = std::move(matrix); }
  std::vector<std::string> passage_texts(std::int64_t first, std::int64_t count) const;

 private:
  std::vector<Hit> run_query(std::string_view text, std::int64_t k) const override;

  std::string name_;
  std::string cache_model_;
  std::string query_prefix_;
  std::string passage_prefix_;
  fs::path cache_dir_;
  DocList docs_;
  std::optional<Matrix> matrix_;
};

// Embeddings from the local model server; the model reference only selects
// prefixes and names the vector cache. The build checkpoints every chunk
// into the partial files and resumes after the last checkpoint.
class LlamaCppBackend final : public DenseBackend {
 public:
  explicit LlamaCppBackend(std::string model_ref, const DenseOptions& options = {},
                           std::optional<std::string> embed_url = std::nullopt);
  const std::string& model_ref() const { return model_ref_; }
  const std::optional<std::string>& embed_url() const { return embed_url_; }

  void build(DocList docs) override;
  Matrix _encode(const std::vector<std::string>& texts, const std::string& prefix) const override;

 private:
  std::string model_ref_;
  std::optional<std::string> embed_url_;
};

// What the sentence-embedding backend needs of a loaded model.
class SentenceModel {
 public:
  virtual ~SentenceModel() = default;
  virtual void set_max_seq_length(std::int64_t tokens) = 0;
  // One vector per text, in order, in batches of `batch_size`.
  virtual Matrix encode(const std::vector<std::string>& texts, int batch_size, bool normalize, bool show_progress) = 0;
};

// What it needs of the library.
class SentenceLibrary {
 public:
  virtual ~SentenceLibrary() = default;
  virtual void set_num_threads(std::int64_t threads) = 0;
  virtual std::unique_ptr<SentenceModel> load_model(const std::string& model_id) = 0;
};

using SentenceLibraryLoader = std::function<std::shared_ptr<SentenceLibrary>()>;

// The library of this build: there is none, so it always throws.
std::shared_ptr<SentenceLibrary> load_sentence_library();

// Embeddings from a sentence-embedding library inside the process. No
// resumable build: one library call over the corpus, then the final file.
class EmbeddingBackend final : public DenseBackend {
 public:
  explicit EmbeddingBackend(std::string model_id, const DenseOptions& options = {},
                            SentenceLibraryLoader loader = load_sentence_library);
  const std::string& model_id() const { return model_id_; }

  void build(DocList docs) override;
  Matrix _encode(const std::vector<std::string>& texts, const std::string& prefix) const override;
  // The loaded model; loads the library and the model on the first call.
  SentenceModel& _lazy() const;

 private:
  std::string model_id_;
  SentenceLibraryLoader loader_;
  mutable std::mutex model_mutex_;
  mutable std::shared_ptr<SentenceLibrary> library_;
  mutable std::unique_ptr<SentenceModel> model_;
};

}  // namespace serve::semantic_search
