/*
 * Turns the texts of a corpus into one matrix of embedding rows, keeps that matrix in a cache
 * file, and answers a query by scoring the rows against the embedded query text. A build stores
 * the corpus first, because its signature names the cache file, then takes the lock of that file
 * and only then looks for it, so a build that had to wait finds what the earlier one wrote.
 * Without a usable file it embeds the passages through the virtual _encode, writes the final file
 * and sets the matrix last. run_query goes through the same _encode with the query prefix.
 */
#include "serve/retrieval/dense_backends.h"

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/model_server/llm_client.h"
#include "serve/retrieval/aliases.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace serve::semantic_search {
namespace {

// The needle is compared with a lower-cased model id, so it must be lower case itself. The views
// point at string literals, which live as long as the program.
struct PrefixRule {
  std::string_view needle;
  std::string_view query;
  std::string_view passage;
};

// Searched from the top, and the first match wins, so a needle that contains another one must
// stand above it. "multilingual-e5-small" contains "e5" and gets "query: " and "passage: ".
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

// Keeps an unset variable apart from one set to the empty string; build_batch falls through to its
// second variable only for the former.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The build batch: ZURAZA_EMBED_BUILD_BATCH when set (even empty), else
// ZURAZA_EMBED_BATCH, else 256; below 1 no build could finish, so 256 too.
std::int64_t build_batch() {
  auto value = env_value("ZURAZA_EMBED_BUILD_BATCH");
  if (!value) value = env_value("ZURAZA_EMBED_BATCH");
  const std::int64_t batch = brevane::text::_safe_int(nlohmann::json(value.value_or("256")), 256);
  return batch >= 1 ? batch : 256;
}

// Each call replaces the previous record. A write cut short leaves text that does not parse, which
// resume_from_partial takes as no progress, so the build starts again at row 0.
void write_progress_record(const fs::path& path, std::int64_t done, std::int64_t dim, std::int64_t total) {
  const nlohmann::ordered_json record = {{"done", done}, {"dim", dim}, {"total", total}};
  const std::string text = brevane::text::dumps(record);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  // A full disk may show up only when fclose writes out the buffer, so both results count. The
  // condition below calls fclose first, which closes the file after a short write too.
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !ok) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// Written beside the target and renamed over it, so an interrupted write
// never leaves a damaged final file that later builds would trust.
void write_final_file(const fs::path& path, const Matrix& matrix) {
  fs::path temporary = path;
  temporary += ".writing";
  write_npz(temporary, "matrix", matrix);
  fs::rename(temporary, path);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The partial state of an interrupted build that a new build continues.
struct PartialState {
  // Rows 0 to done - 1 of the array hold finished vectors, and the next chunk starts at row done.
  std::int64_t done = 0;
  std::optional<MappedNpy> array;
};

PartialState resume_from_partial(const VectorCacheFiles& files, const std::string& name, std::int64_t total) {
  try {
    auto text = brevane::text::read_text_file_if_readable(files.partial_json);
    auto record = text ? brevane::text::parse_json_text(*text) : std::nullopt;
    if (!record || !record->is_object()) return {};
    PartialState state;
    state.done = brevane::text::_safe_int(record->value("done", nlohmann::ordered_json()));
    state.array = MappedNpy::open(files.partial_npy);
    // A record or array that does not describe this corpus cannot be continued.
    if (state.done < 0 || state.done > total || state.array->rows() != total) return {};
    // Also reached with done equal to total, when only the final file was still to be written; the
    // build loop then embeds nothing.
    say("resume " + name + ": " + std::to_string(state.done) + "/" + std::to_string(total) +
        " vectors already cached");
    return state;
  } catch (const std::exception&) {
    return {};
  }
}

// The vectors of a cache file from an earlier build, or nullopt when it
// cannot be read: then it is removed, so that this build writes it anew
// instead of every later build failing on it.
std::optional<Matrix> readable_or_discarded(const fs::path& path, const std::string& name) {
  try {
    return read_npz(path, "matrix");
  } catch (const std::exception& e) {
    say("discard " + name + ": unreadable vector cache " + path.string() + " (" + e.what() + ")");
    remove_quietly(path);
    return std::nullopt;
  }
}

// Moves the rows of an old partial NPZ into the array and record that the build loop continues
// from. A readable old file stays on disk until build() has written the final file.
PartialState convert_legacy(const VectorCacheFiles& files, const std::string& name, std::int64_t total) {
  const auto read = readable_or_discarded(files.legacy_npz, name);
  if (!read) return {};
  const Matrix& old = *read;
  PartialState state;
  // With a total of 1000, an old file of 300 rows gives 300 and the build goes on at row 300; one
  // of 1200 rows gives 1000, and the surplus is dropped.
  state.done = std::min(old.rows, total);
  state.array = MappedNpy::create(files.partial_npy, total, old.cols);
  state.array->copy_rows(0, old.data.data(), state.done);
  state.array->flush();
  write_progress_record(files.partial_json, state.done, old.cols, total);
  say("resume " + name + ": converted old partial cache " + std::to_string(state.done) + "/" + std::to_string(total));
  return state;
}

// Holds the build of one cache file in this process: backends of one model
// reference over one corpus (a hybrid's dense half and a plain dense backend,
// say) build it one at a time, and the later one reads what the first wrote.
class CacheFileBuild {
 public:
  // Waits until no other build holds the file. The lock lasts as long as this object, so a build
  // must keep it as a named local, not as a temporary.
  explicit CacheFileBuild(const fs::path& final_file) : mutex_(mutex_for(final_file)), lock_(*mutex_) {}

 private:
  // The guard covers only the map lookup and is released before the constructor waits on the
  // file's own mutex, so builds of different files do not hold each other up.
  static std::shared_ptr<std::mutex> mutex_for(const fs::path& final_file) {
    static std::mutex guard;
    static std::map<fs::path, std::shared_ptr<std::mutex>> by_file;  // one per cache file used, never dropped
    std::lock_guard lock(guard);
    auto& mutex = by_file[final_file];
    if (!mutex) mutex = std::make_shared<std::mutex>();
    return mutex;
  }

  // Must stay declared before lock_: members are destroyed in reverse order, so the lock is
  // released while its mutex still exists.
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// A float dot product in eight running sums, which the compiler keeps in
// vector registers; the scan over every corpus row is a query's main cost.
float dot32(const float* a, const float* b, std::int64_t n) {
  float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  // For n = 19, two rounds cover the indexes 0 to 15, and the last loop adds 16, 17 and 18 one by
  // one.
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
  }
  float total = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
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

// Works on code points, so a letter of several bytes becomes one underscore. A slash is replaced
// too, which keeps the result a single file name: "org/model-v1" gives "org_model-v1".
std::string _safe_model_name(std::string_view model) {
  std::string out;
  for (char32_t cp : brevane::text::to_code_points(model)) {
    const bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' ||
                      cp == '_' || cp == '-';
    out += keep ? static_cast<char>(cp) : '_';
  }
  return out;
}

// The four names share one stem, so a corpus with another signature gets its own files instead of
// old vectors. Model "a/b" with signature "01ab" has the final file "a_b__01ab.npz".
VectorCacheFiles VectorCacheFiles::of(const fs::path& cache_dir, std::string_view model, std::string_view signature) {
  const std::string stem = _safe_model_name(model) + "__" + std::string(signature);
  return {cache_dir / (stem + ".npz"), cache_dir / (stem + ".partial.npy"), cache_dir / (stem + ".partial.json"),
          cache_dir / (stem + ".partial.npz")};
}

Matrix _unit_rows(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) throw std::runtime_error("the model server returned no vectors");
  Matrix out{static_cast<std::int64_t>(vectors.size()), static_cast<std::int64_t>(vectors.front().size()), {}};
  out.data.reserve(static_cast<std::size_t>(out.rows * out.cols));
  for (const auto& vector : vectors) {
    if (static_cast<std::int64_t>(vector.size()) != out.cols) throw std::runtime_error("vectors of unequal length");
    // The row (3, 4) has the sum 25 and the norm 5 and becomes (0.6, 0.8). A sum of 0 takes the
    // norm 1, since dividing by 0 would fill the row with NaN. Unit rows let run_query use a plain
    // dot product as the cosine.
    double sum = 0.0;
    for (float value : vector) sum += static_cast<double>(value) * value;
    const float norm = sum > 0 ? static_cast<float>(std::sqrt(sum)) : 1.0f;
    for (float value : vector) out.data.push_back(value / norm);
  }
  return out;
}

DenseBackend::DenseBackend(std::string name, std::string model, const DenseOptions& options)
    : name_(std::move(name)), cache_model_(std::move(model)) {
  auto [query, passage] = _prefixes_for(cache_model_);
  // An option that is present wins even when it is empty, so a caller can switch a model's prefix
  // off.
  query_prefix_ = options.query_prefix.value_or(std::move(query));
  passage_prefix_ = options.passage_prefix.value_or(std::move(passage));
  cache_dir_ = options.cache_dir ? *options.cache_dir : serve::config::settings().ROOT / ".cache" / "embed";
}

fs::path DenseBackend::_cache_path(std::string_view signature) const {
  return VectorCacheFiles::of(cache_dir_, cache_model_, signature).final_file;
}

Stats DenseBackend::stats() const {
  Stats out = Stats::object();
  // Counts the corpus last handed to build(), even if that build then failed, because the
  // documents are set before any embedding starts.
  out["docs"] = docs().size();
  out["dim"] = matrix_ ? matrix_->cols : 0;
  out["index_bytes"] = matrix_ ? static_cast<std::int64_t>(matrix_->bytes()) : 0;
  return out;
}

const std::vector<Doc>& DenseBackend::docs() const { return docs_ ? *docs_ : no_docs(); }

std::vector<std::string> DenseBackend::passage_texts(std::int64_t first, std::int64_t count) const {
  std::vector<std::string> texts;
  for (std::int64_t i = first; i < first + count; ++i) texts.push_back(docs()[static_cast<std::size_t>(i)].text);
  return texts;
}

std::vector<Hit> DenseBackend::run_query(std::string_view text, std::int64_t k) const {
  if (!matrix_) throw DenseNotBuilt(name_ + " has no vectors: its build did not complete");
  const Matrix q = _encode({_query_text(text)}, query_prefix_);
  const Matrix& m = *matrix_;
  // A cached matrix may have another vector length than the model now answering, and dot32 would
  // then read past the end of q. An empty matrix passes, since it has no rows to score.
  if (m.rows > 0 && q.cols != m.cols) {
    throw std::runtime_error("query vector of dimension " + std::to_string(q.cols) + " against cached vectors of dimension " +
                             std::to_string(m.cols));
  }
  // The smaller count keeps both the matrix rows and the document indexes in range if a cache file
  // holds another number of rows than the corpus.
  const auto rows = std::min<std::int64_t>(m.rows, static_cast<std::int64_t>(docs().size()));
  std::vector<float> scores(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) scores[static_cast<std::size_t>(r)] = dot32(m.row(r), q.data.data(), m.cols);
  // A negative k gives no hits, and a k of 50 over 12 rows gives 12.
  const auto top = static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, rows));
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts row numbers, not scores, so that each place still leads to its document. Only the first
  // top places are ordered, and rows of equal score come in no fixed order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < top; ++i) {
    const Doc& doc = docs()[order[i]];
    hits.push_back(Hit{doc.symbol, doc.kind, static_cast<double>(scores[order[i]]), doc.text});
  }
  return hits;
}

LlamaCppBackend::LlamaCppBackend(std::string model_ref, const DenseOptions& options,
                                 std::optional<std::string> embed_url)
    : DenseBackend("llamacpp:" + model_ref, model_ref, options),
      model_ref_(std::move(model_ref)),
      embed_url_(std::move(embed_url)) {}

Matrix LlamaCppBackend::_encode(const std::vector<std::string>& texts, const std::string& prefix) const {
  std::vector<std::string> sent;
  sent.reserve(texts.size());
  for (const auto& text : texts) sent.push_back(prefix + _bound_text(text));
  serve::model_server::EmbedOptions options;
  options.url = embed_url_;
  options.progress = "embed " + model_ref_;
  return _unit_rows(serve::model_server::embed(sent, options));
}

void LlamaCppBackend::build(DocList docs) {
  // The parameter hides the method docs() and is moved from here, so the code below reads the
  // corpus through this->docs(). A null list becomes an empty corpus.
  set_docs(docs ? std::move(docs) : make_doc_list({}));
  const VectorCacheFiles files = VectorCacheFiles::of(cache_dir(), model_ref_, _corpus_signature(this->docs()));
  const CacheFileBuild one_build(files.final_file);
  if (file_exists(files.final_file)) {
    if (auto cached = readable_or_discarded(files.final_file, name())) {
      set_matrix(std::move(*cached));
      return;
    }
  }
  const auto total = static_cast<std::int64_t>(this->docs().size());
  if (total == 0) {  // nothing to embed and nothing worth caching
    // An empty matrix still counts as a finished build, so a later query finds no rows instead of
    // throwing DenseNotBuilt.
    set_matrix(Matrix{});
    return;
  }
  fs::create_directories(cache_dir());
  const std::int64_t batch = build_batch();
  PartialState state;
  // The record alone has no vectors, and the array alone does not tell how many of its rows are
  // filled, so both must exist. The old NPZ is tried only when this pair is incomplete.
  if (file_exists(files.partial_json) && file_exists(files.partial_npy)) {
    state = resume_from_partial(files, name(), total);
  } else if (file_exists(files.legacy_npz)) {
    state = convert_legacy(files, name(), total);
  }
  // Rows of an earlier run must not raise the rate: resuming at 5000 and reaching 5600 after 10
  // seconds is 60 docs/s, and with a total of 8000 the eta is 40 seconds.
  const std::int64_t resume_from = state.done;
  const auto start = std::chrono::steady_clock::now();
  while (state.done < total) {
    // The last chunk may be shorter: 600 texts in batches of 256 go out as 256, 256 and 88.
    const std::int64_t count = std::min(batch, total - state.done);
    const Matrix vectors = _encode(passage_texts(state.done, count), passage_prefix());
    // Row numbers are the only link between vectors and documents, so one vector too few would
    // shift the later rows onto the wrong documents.
    if (vectors.rows != count) {
      throw std::runtime_error("the model server returned " + std::to_string(vectors.rows) + " vectors for " +
                               std::to_string(count) + " texts");
    }
    // The vector length is known only from the first reply, so a fresh array cannot be created
    // before the loop.
    if (!state.array) state.array = MappedNpy::create(files.partial_npy, total, vectors.cols);
    state.array->write_rows(state.done, vectors);
    state.done += count;
    state.array->flush();  // the rows reach the disk before the record that counts them
    write_progress_record(files.partial_json, state.done, state.array->cols(), total);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = elapsed > 0 ? static_cast<double>(state.done - resume_from) / elapsed : 0.0;
    const double eta = rate > 0 ? static_cast<double>(total - state.done) / rate : 0.0;
    say(_build_progress_line(name(), state.done, total, rate, eta));
  }
  Matrix matrix = state.array ? state.array->to_matrix() : Matrix{};
  write_final_file(files.final_file, matrix);
  // The mapping is closed before its file is deleted, because some platforms refuse to delete a
  // mapped file. The partial files go only now that the final file exists; until then they are the
  // only copy of the work.
  state.array.reset();
  for (const auto& path : {files.partial_npy, files.partial_json, files.legacy_npz}) remove_quietly(path);
  set_matrix(std::move(matrix));
}

std::shared_ptr<SentenceLibrary> load_sentence_library() {
  throw std::runtime_error("no sentence-embedding library is available in this build");
}

// Loads nothing yet: the loader runs at the first _encode, so a build served from the cache file
// does not need the library.
EmbeddingBackend::EmbeddingBackend(std::string model_id, const DenseOptions& options, SentenceLibraryLoader loader)
    : DenseBackend("embed:" + model_id, model_id, options), model_id_(std::move(model_id)), loader_(std::move(loader)) {}

// The lock makes simultaneous first callers load the model once. model_ is set only after the
// setup at the end, so a failed load leaves it null and the next call tries again.
SentenceModel& EmbeddingBackend::_lazy() const {
  std::lock_guard lock(model_mutex_);
  if (model_) return *model_;
  try {
    library_ = loader_();
  } catch (const std::exception&) {
    // The loader's own error stays attached as the nested exception.
    std::throw_with_nested(EmbeddingLibraryUnavailable(
        "EmbeddingBackend needs a sentence-embedding library and a numeric-array library in the service process; "
        "install both to embed in process. Use ZURAZA_RETRIEVER=bm25 for the zero-dependency path."));
  }
  try {
    const auto threads = env_value("ZURAZA_EMBED_THREADS");
    const unsigned cores = std::thread::hardware_concurrency();
    // Unset or empty means at most 4 threads: 2 cores give 2, 16 give 4, and an unknown core
    // count, reported as 0, gives 4. Without a parsed number the engine's setting is left alone.
    auto count = threads && !threads->empty() ? brevane::text::parse_int(*threads)
                                              : std::optional<std::int64_t>(std::min(4u, cores == 0 ? 4u : cores));
    if (count) library_->set_num_threads(*count);
  } catch (const std::exception&) {  // the engine keeps its own thread count
  }
  auto model = library_->load_model(model_id_);
  try {
    const auto maxlen = env_value("ZURAZA_EMBED_MAXLEN");
    auto tokens = maxlen ? brevane::text::parse_int(*maxlen) : std::optional<std::int64_t>(128);
    if (tokens) model->set_max_seq_length(*tokens);
  } catch (const std::exception&) {  // the model keeps its own maximum
  }
  model_ = std::move(model);
  return *model_;
}

Matrix EmbeddingBackend::_encode(const std::vector<std::string>& texts, const std::string& prefix) const {
  // _lazy() takes and releases model_mutex_ itself, so it must return before the lock below is
  // taken; a thread cannot lock a std::mutex it already holds.
  SentenceModel& model = _lazy();
  const std::string progress = brevane::text::strip(env_value("ZURAZA_EMBED_PROGRESS").value_or(""));
  const bool show = !progress.empty() && progress != "0" && progress != "false";
  std::vector<std::string> sent;
  sent.reserve(texts.size());
  for (const auto& text : texts) sent.push_back(prefix + _bound_text(text));
  std::lock_guard lock(model_mutex_);
  // Runs under the lock, so simultaneous queries use the one model in turn. The first true asks
  // for normalized rows, which run_query needs for its cosine.
  return model.encode(sent, 64, true, show);
}

void EmbeddingBackend::build(DocList docs) {
  set_docs(docs ? std::move(docs) : make_doc_list({}));
  const fs::path final_file = _cache_path(_corpus_signature(this->docs()));
  const CacheFileBuild one_build(final_file);
  if (file_exists(final_file)) {
    if (auto cached = readable_or_discarded(final_file, name())) {
      set_matrix(std::move(*cached));
      return;
    }
  }
  if (this->docs().empty()) {
    set_matrix(Matrix{});
    return;
  }
  Matrix matrix = _encode(passage_texts(0, static_cast<std::int64_t>(this->docs().size())), passage_prefix());
  fs::create_directories(cache_dir());
  // Comes before set_matrix, which moves the data away. If the write throws, the build fails and
  // the backend keeps the matrix it had.
  write_final_file(final_file, matrix);
  set_matrix(std::move(matrix));
}

}  // namespace serve::semantic_search
