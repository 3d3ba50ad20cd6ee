/*
 * Exercises the on-disk cache of embedding vectors against a fake model server, from building and
 * resuming to recovery and sharing. A build sends the corpus in chunks, records each checkpoint in
 * a partial array with a JSON record, and ends with one final file that later builds load instead
 * of asking the server. Tests provoke a state by failing, killing or corrupting a build, then
 * start a new backend on the same cache folder and compare messages, request logs and vectors. The
 * file names depend on model and corpus, so both must stay equal between the two builds.
 */
#include "serve/retrieval/dense_backends.h"

#include "fakes/fake_servers.h"
#include "retrieval_fixture.h"
#include "serve/model_server/llm_client.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace serve::semantic_search {
namespace {

using ::testing::HasSubstr;
using testing_support::EnvGuard;
using testing_support::FakeLlamaServer;
using testing_support::TempDir;
using Env = testing_support::EnvChanges;

// Ten documents, so a chunk size of 4 gives chunks of 4, 4 and 2, the numbers that the progress
// and log checks expect. The text is the same at each call, which keeps the corpus signature, and
// with it the cache file names, stable within a test.
DocList corpus() {
  return make_doc_list({
      test::doc("ISketch.Circle", "member", "sketch circle draw radius"),
      test::doc("ISketch.Line", "member", "sketch line draw segment"),
      test::doc("IPart.Extrude", "member", "part extrude depth solid"),
      test::doc("IPart.Hole", "member", "part hole drill diameter"),
      test::doc("IDocument.Save", "member", "document save file disk"),
      test::doc("IDocument.Close", "member", "document close window"),
      test::doc("IApplication.Quit", "member", "application quit exit"),
      test::doc("IAssembly.Mate", "member", "assembly mate constraint"),
      test::doc("IDrawing.View", "member", "drawing view projection sheet"),
      test::doc("Blank", "member", "!!! ???"),  // no word: an all-zero vector
  });
}

std::vector<std::string> symbols(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.symbol);
  return out;
}

// Counts newline characters, so a last line without one is not counted.
int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class VectorCacheTest : public ::testing::Test {
 protected:
  // Holds for the whole test; a guard opened inside a test changes the settings on top of it.
  EnvGuard env{test::settings_with({{"ZURAZA_EMBED_BUILD_BATCH", "4"}, {"ZURAZA_EMBED_BATCH", std::nullopt}})};
  TempDir dir;
  // Only a path: the folder is not created here, and one test checks that a failed build does not
  // create it. It is derived from dir, which therefore has to be declared first.
  fs::path cache = dir.path() / "cache" / "embed";
  // Each call gives a new backend with no vectors in memory, so two of them share nothing but the
  // cache folder, as two runs of the program would.
  LlamaCppBackend backend(const std::string& url, const std::string& model = "m") const {
    DenseOptions options;
    options.cache_dir = cache;
    return LlamaCppBackend(model, options, url);
  }
  // Works out the same file names as a backend of this model over corpus(), so tests can inspect
  // or plant the files.
  VectorCacheFiles files(const std::string& model = "m") const {
    return VectorCacheFiles::of(cache, model, _corpus_signature(*corpus()));
  }
};

// The shuffling server answers a batch out of order, so the right hits also show that vectors are
// matched to their texts and not to their place in the reply.
TEST_F(VectorCacheTest, BuildsCachesAndAnswersByCosine) {
  FakeLlamaServer server(Env{{"FAKE_LLAMA_SHUFFLE", "1"}});
  LlamaCppBackend dense = backend(server.url());
  ::testing::internal::CaptureStderr();
  dense.build(corpus());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("build llamacpp:m: 4/10 (40.0%) "));
  EXPECT_THAT(err, HasSubstr("build llamacpp:m: 10/10 (100.0%) "));
  // One line per chunk: 4/10, 8/10 and 10/10.
  EXPECT_EQ(count_lines(err), 3);
  EXPECT_TRUE(fs::exists(files().final_file));
  EXPECT_FALSE(fs::exists(files().partial_npy));
  EXPECT_FALSE(fs::exists(files().partial_json));
  // index_bytes is 10 rows × 64 columns × 4 bytes per float = 2560.
  EXPECT_EQ(dense.stats().dump(), R"({"docs":10,"dim":64,"index_bytes":2560})");

  const auto hits = dense.query("draw a sketch circle", 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].symbol, "ISketch.Circle");
  EXPECT_EQ(hits[1].symbol, "ISketch.Line");
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_EQ(hits[0].text, "sketch circle draw radius");
  EXPECT_EQ(dense.query("x", 0).size(), 0u);
  // A k beyond the corpus size returns all ten documents, the one with the zero vector included.
  EXPECT_EQ(dense.query("sketch", 50).size(), 10u);
  for (const auto& hit : dense.query("sketch", 50)) {
    if (hit.symbol == "Blank") {
      // A zero vector has no length to divide by; its score has to be exactly 0 and not NaN.
      EXPECT_EQ(hit.score, 0.0);
    }
  }
  // Rows are stored at unit length, which is what makes a plain dot product the cosine.
  const auto row = dense.matrix()->row(0);
  double norm = 0;
  for (int c = 0; c < 64; ++c) norm += row[c] * row[c];
  EXPECT_NEAR(norm, 1.0, 1e-5);

  // A complete cache is loaded without the server.
  server.stop();
  LlamaCppBackend offline = backend("http://127.0.0.1:9");
  offline.build(corpus());
  EXPECT_EQ(offline.matrix()->data, dense.matrix()->data);
  // The documents come from the file, but the query text still needs a server to embed it.
  EXPECT_THROW(offline.query("sketch"), std::exception);
}

TEST_F(VectorCacheTest, AFailedBuildResumesAfterItsLastCheckpoint) {
  {
    // The first batch is answered and the next one fails, which leaves a checkpoint after 4 of the
    // 10 documents.
    FakeLlamaServer failing(Env{{"FAKE_LLAMA_FAIL_AFTER", "1"}});
    EXPECT_THROW(backend(failing.url()).build(corpus()), std::exception);
  }
  const auto record = testing_support::read_file(files().partial_json);
  // The record is compared as exact text, so spacing and key order are part of the format.
  EXPECT_EQ(record, R"({"done": 4, "dim": 64, "total": 10})");
  const auto log = dir.path() / "requests.log";
  FakeLlamaServer server(Env{{"FAKE_LLAMA_REQUEST_LOG", log.string()}});
  LlamaCppBackend resumed = backend(server.url());
  ::testing::internal::CaptureStderr();
  resumed.build(corpus());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("resume llamacpp:m: 4/10 vectors already cached\n"));
  // The log has one line per request with its number of texts: the 6 that remain go out as 4 and
  // 2.
  EXPECT_EQ(testing_support::read_file(log), "4\n2\n");  // documents 4 to 9 only

  DenseOptions fresh_options;
  fresh_options.cache_dir = dir.path() / "fresh";
  LlamaCppBackend fresh("m", fresh_options, server.url());
  fresh.build(corpus());
  // Exact equality: a resumed build has to give the same floats as one that ran in a single go.
  EXPECT_EQ(resumed.matrix()->data, fresh.matrix()->data);
  EXPECT_FALSE(fs::exists(files().partial_json));
}

// Unlike an exception, SIGKILL gives the build no chance to tidy up, so what is on disk at that
// moment has to be enough to go on from.
TEST_F(VectorCacheTest, AKilledBuildResumesWhereItsCheckpointSays) {
  // The delay keeps the build running long enough for the parent to see a checkpoint and kill the
  // child in the middle.
  FakeLlamaServer slow(Env{{"FAKE_LLAMA_DELAY_MS", "300"}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("ZURAZA_EMBED_BUILD_BATCH", "2", 1);
    // No exception may leave the child, and _exit ends it without running the destructors of its
    // copies of the server and the folder or returning into the test runner.
    try {
      backend(slow.url()).build(corpus());
    } catch (...) {
    }
    ::_exit(0);
  }
  std::string record;
  // Polls for up to 1000 × 5 ms, about five seconds, until two chunks of 2 are recorded.
  for (int i = 0; i < 1000 && record.find("\"done\": 4") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record = testing_support::read_file(files().partial_json);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Read again because the child may have written another checkpoint between the last poll and the
  // signal. For that reason only the total is checked here, and the resume message below without
  // its count.
  record = testing_support::read_file(files().partial_json);
  ASSERT_THAT(record, HasSubstr("\"total\": 10"));
  EXPECT_FALSE(fs::exists(files().final_file));
  FakeLlamaServer server;
  LlamaCppBackend resumed = backend(server.url());
  ::testing::internal::CaptureStderr();
  resumed.build(corpus());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("resume llamacpp:m: "));
  EXPECT_EQ(symbols(resumed.query("part hole drill", 1)), std::vector<std::string>{"IPart.Hole"});
}

// Covers two starting states: a record that does not parse, which means starting from zero, and a
// partial file in the old format, which is taken over.
TEST_F(VectorCacheTest, BrokenRecordsRestartAndLegacyPartialsConvert) {
  FakeLlamaServer server;
  fs::create_directories(cache);
  std::ofstream(files().partial_json) << "not json";
  std::ofstream(files().partial_npy) << "x";
  ::testing::internal::CaptureStderr();
  backend(server.url()).build(corpus());
  // The first message is already a progress line, so nothing was resumed from the broken pair.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("build llamacpp:m: 4/10"));
  const Matrix full = read_npz(files().final_file, "matrix");

  fs::remove(files().final_file);
  // The first four rows of the finished matrix, 4 × 64 = 256 floats, stand in for an old partial
  // cache. Rows lie one after another, so a prefix of the data is a whole number of rows.
  write_npz(files().legacy_npz, "matrix", Matrix{4, 64, std::vector<float>(full.data.begin(), full.data.begin() + 4 * 64)});
  LlamaCppBackend converted = backend(server.url());
  ::testing::internal::CaptureStderr();
  converted.build(corpus());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("resume llamacpp:m: converted old partial cache 4/10\n"));
  EXPECT_EQ(converted.matrix()->data, full.data);
  EXPECT_FALSE(fs::exists(files().legacy_npz));
}

// Vector files of an earlier build that cannot be read are discarded and the
// corpus embedded anew, so no later build fails on them.
TEST_F(VectorCacheTest, UnreadableVectorFilesOfAnEarlierBuildAreDiscardedAndRebuilt) {
  FakeLlamaServer server;
  const auto not_a_zip = [](const fs::path& path) { std::ofstream(path) << "not a zip archive"; };
  const auto cut_in_half = [](const fs::path& path) {
    // A real archive of 2 × 64 = 128 floats is written first and then cut. A zip keeps its
    // directory at the end, so the first half starts like a valid file but cannot be opened as
    // one.
    write_npz(path, "matrix", Matrix{2, 64, std::vector<float>(128, 0.5f)});
    const std::string bytes = testing_support::read_file(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  };
  // An array whose shape claims far more rows than its eight values.
  const auto lying_shape = [](const fs::path& path) {
    // (2^61 + 1) × 8 is 2^64 + 8, which wraps to 8 in 64-bit arithmetic, just the number of values
    // present. A check that only multiplies the shape would accept it.
    write_npz(path, "matrix", Matrix{(std::int64_t{1} << 61) + 1, 8, std::vector<float>(8, 1.0f)});
  };
  struct Case {
    const char* what;
    fs::path file;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Case> cases = {
      {"old partial, not a zip", files().legacy_npz, not_a_zip},
      {"old partial, cut in half", files().legacy_npz, cut_in_half},
      {"old partial, lying shape", files().legacy_npz, lying_shape},
      {"final, not a zip", files().final_file, not_a_zip},
      {"final, cut in half", files().final_file, cut_in_half},
      {"final, lying shape", files().final_file, lying_shape},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder; otherwise the final file of the case before would be
    // loaded and the planted one would not be the only input.
    fs::remove_all(cache);
    fs::create_directories(cache);
    c.write(c.file);
    LlamaCppBackend dense = backend(server.url());
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(dense.build(corpus())) << c.what;
    // The message has to come first and name the planted file, which shows that this file was the
    // one rejected.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("discard llamacpp:m: unreadable vector cache " + c.file.string()))
        << c.what;
    EXPECT_FALSE(fs::exists(files().legacy_npz)) << c.what;
    // Reading the file back proves that a complete ten-row cache has replaced whatever was there.
    EXPECT_EQ(read_npz(files().final_file, "matrix").rows, 10) << c.what;
    EXPECT_EQ(symbols(dense.query("part hole drill", 1)), std::vector<std::string>{"IPart.Hole"}) << c.what;
  }
}

// Vectors of 32 columns cannot be appended to a checkpoint of 64, so the resumed build has to stop
// at its first chunk.
TEST_F(VectorCacheTest, AServerThatChangedWidthFailsTheResumedChunk) {
  {
    FakeLlamaServer failing(Env{{"FAKE_LLAMA_FAIL_AFTER", "1"}});
    EXPECT_THROW(backend(failing.url()).build(corpus()), std::exception);
  }
  FakeLlamaServer narrow(Env{{"FAKE_LLAMA_DIM", "32"}});
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(backend(narrow.url()).build(corpus()), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
  // The failure leaves the record as it was, so a server of the right width can still continue
  // from document 4.
  EXPECT_EQ(testing_support::read_file(files().partial_json), R"({"done": 4, "dim": 64, "total": 10})");
}

TEST_F(VectorCacheTest, CacheNamesAndTheBuildBatchSettings) {
  // Slash, space and colon become underscores, while letters, digits and existing underscores
  // stay.
  EXPECT_EQ(_safe_model_name("owner/model name:Q4_K_M"), "owner_model_name_Q4_K_M");
  // One underscore per character and not per byte: six Cyrillic letters, twelve bytes in UTF-8,
  // give six. Hyphen and dot are kept.
  EXPECT_EQ(_safe_model_name("модель-1.5"), "______-1.5");
  EXPECT_EQ(backend("u", "a/b c")._cache_path("0123456789abcdef"), cache / "a_b_c__0123456789abcdef.npz");
  EXPECT_EQ(backend("u", "a/b c").name(), "llamacpp:a/b c");
  FakeLlamaServer server;
  // An empty build batch falls back to the default, and ZURAZA_EMBED_BATCH does not set the chunk
  // size: chunks of 3 would print four progress lines for ten documents, not one.
  const EnvGuard empty_batch({{"ZURAZA_EMBED_BUILD_BATCH", ""}, {"ZURAZA_EMBED_BATCH", "3"}});
  ::testing::internal::CaptureStderr();
  backend(server.url(), "other").build(corpus());
  EXPECT_EQ(count_lines(::testing::internal::GetCapturedStderr()), 1);  // 256 per chunk
}

// A sentence-embedding library of the test's own: the fake server's vectors,
// with the calls it received.
struct RecordingLibrary : SentenceLibrary {
  std::string url;
  std::vector<std::int64_t> threads;
  std::vector<std::int64_t> max_lengths;
  std::vector<bool> progress;
  struct Model : SentenceModel {
    // A reference, so the library object has to outlive the models it hands out.
    RecordingLibrary& owner;
    explicit Model(RecordingLibrary& o) : owner(o) {}
    void set_max_seq_length(std::int64_t tokens) override { owner.max_lengths.push_back(tokens); }
    // The unnamed arguments are ignored; rows are scaled to unit length whatever the caller asks
    // for.
    Matrix encode(const std::vector<std::string>& texts, int, bool, bool show) override {
      owner.progress.push_back(show);
      serve::model_server::EmbedOptions options;
      options.url = owner.url;
      return _unit_rows(serve::model_server::embed(texts, options));
    }
  };
  void set_num_threads(std::int64_t n) override { threads.push_back(n); }
  std::unique_ptr<SentenceModel> load_model(const std::string&) override { return std::make_unique<Model>(*this); }
};

// The library is needed to make vectors but not to load them, so the same backend fails on an
// empty cache and builds on a filled one.
TEST_F(VectorCacheTest, SentenceBackendWithoutTheLibraryUsesAnExistingCacheFile) {
  DenseOptions options;
  options.cache_dir = cache;
  EmbeddingBackend missing("m", options);
  try {
    missing.build(corpus());
    FAIL() << "expected the install message";
  } catch (const EmbeddingLibraryUnavailable& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("EmbeddingBackend needs"));
    EXPECT_THAT(error.what(), ::testing::EndsWith("Use ZURAZA_RETRIEVER=bm25 for the zero-dependency path."));
    EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error);  // the loading failure is its cause
  }
  // The failed build leaves no empty cache folder behind.
  EXPECT_FALSE(fs::exists(cache));

  FakeLlamaServer server;
  ::testing::internal::CaptureStderr();
  backend(server.url()).build(corpus());  // same model reference: the same cache file
  ::testing::internal::GetCapturedStderr();
  EmbeddingBackend from_cache("m", options);
  from_cache.build(corpus());
  EXPECT_EQ(from_cache.stats()["dim"], 64);
  // Building from the file worked, but embedding a query needs the library after all.
  EXPECT_THROW(from_cache.query("sketch"), EmbeddingLibraryUnavailable);
}

TEST_F(VectorCacheTest, SentenceBackendEncodesOnceWritesTheSharedFileAndReadsItsSwitches) {
  FakeLlamaServer server;
  auto library = std::make_shared<RecordingLibrary>();
  library->url = server.url();
  DenseOptions options;
  options.cache_dir = cache;
  const EnvGuard switches({{"ZURAZA_EMBED_PROGRESS", " 0 "}, {"ZURAZA_EMBED_THREADS", "two"}, {"ZURAZA_EMBED_MAXLEN", std::nullopt}});
  // The loader hands out the recording library, so the test can look at the calls afterwards. The
  // "passage: " prefix follows from the model name, as no option sets it.
  EmbeddingBackend sentence("multilingual-e5-small", options, [library] { return library; });
  EXPECT_EQ(sentence.name(), "embed:multilingual-e5-small");
  EXPECT_EQ(sentence.passage_prefix(), "passage: ");
  sentence.build(corpus());
  EXPECT_TRUE(library->threads.empty());  // "two" is no number: the engine keeps its own
  // With ZURAZA_EMBED_MAXLEN unset the limit is 128. The single entry also shows that one model
  // was set up for both build and query.
  EXPECT_EQ(library->max_lengths, std::vector<std::int64_t>{128});
  {
    const EnvGuard loud({{"ZURAZA_EMBED_PROGRESS", std::string("FALSE")}});
    EXPECT_EQ(symbols(sentence.query("assembly mate", 1)), std::vector<std::string>{"IAssembly.Mate"});
  }
  // One entry for the build under " 0 " and one for the query under "FALSE". There being just two
  // means that the whole corpus went through a single encode call.
  EXPECT_EQ(library->progress, (std::vector<bool>{false, true}));
  LlamaCppBackend shared("multilingual-e5-small", options, "http://127.0.0.1:9");
  shared.build(corpus());  // loads the sentence backend's file, asks no server
  EXPECT_EQ(shared.matrix()->data, sentence.matrix()->data);
}

// Two backends of one cache file built at once, against a server that
// answers every batch in reversed order: one build sends each text once, the
// second reads its file, row i is the vector of document i, and a query's
// hits are the best dot products.
TEST_F(VectorCacheTest, TwoBackendsOfOneCacheFileBuildItOnceInCorpusOrder) {
  // The delay makes the two builds overlap, and the log shows whether any text was sent twice.
  const auto log = dir.path() / "requests.log";
  FakeLlamaServer server(Env{{"FAKE_LLAMA_SHUFFLE", "1"}, {"FAKE_LLAMA_DELAY_MS", "40"},
                             {"FAKE_LLAMA_REQUEST_LOG", log.string()}});
  const DocList docs = corpus();
  LlamaCppBackend first = backend(server.url());
  LlamaCppBackend second = backend(server.url());
  ::testing::internal::CaptureStderr();
  std::thread other([&] { second.build(docs); });
  first.build(docs);
  other.join();
  ::testing::internal::GetCapturedStderr();
  // 4 + 4 + 2 = 10 texts in all, so the other backend sent none.
  EXPECT_EQ(testing_support::read_file(log), "4\n4\n2\n");

  const Matrix written = read_npz(files().final_file, "matrix");
  ASSERT_EQ(written.rows, 10);
  EXPECT_EQ(first.matrix()->data, written.data);
  EXPECT_EQ(second.matrix()->data, written.data);
  // With one text per request a reversed reply changes nothing, so these vectors surely belong to
  // their texts and can serve as the reference for the row order.
  model_server::EmbedOptions one_at_a_time{.url = server.url(), .batch_size = 1};
  for (std::int64_t row = 0; row < written.rows; ++row) {
    // The text has to be bounded in the same way as in the build, or the exact comparison below
    // would not be of like with like.
    const std::string text = _bound_text((*docs)[static_cast<std::size_t>(row)].text);
    const Matrix alone = _unit_rows(model_server::embed({text}, one_at_a_time));
    EXPECT_EQ(std::vector<float>(written.row(row), written.row(row) + written.cols), alone.data) << "row " << row;
  }

  const std::string query = "drill a hole in the part";
  // The query passes through _query_text before it is bounded; document texts do not.
  const Matrix q = _unit_rows(model_server::embed({_bound_text(_query_text(query))}, one_at_a_time));
  std::vector<std::pair<double, std::string>> best;
  for (std::int64_t row = 0; row < written.rows; ++row) {
    double dot = 0;
    for (std::int64_t c = 0; c < written.cols; ++c) dot += written.row(row)[c] * q.data[static_cast<std::size_t>(c)];
    // The negated product lets an ascending sort put the best match first, and the stable sort
    // keeps equal scores in corpus order.
    best.emplace_back(-dot, (*docs)[static_cast<std::size_t>(row)].symbol);
  }
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto hits = second.query(query, 3);
  ASSERT_EQ(hits.size(), 3u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].symbol, best[i].second) << i;
    // A tolerance is needed because the sum here is taken in double and may round differently from
    // the backend's score.
    EXPECT_NEAR(hits[i].score, -best[i].first, 1e-5) << i;
  }
}

TEST_F(VectorCacheTest, HybridRetrievalWithTheModelServerHalf) {
  FakeLlamaServer server;
  // The value "0" leaves the dense half switched on.
  const EnvGuard dense_on({{"ZURAZA_HYBRID_DISABLE_DENSE", std::string("0")}});
  HybridArgs args;
  DenseOptions options;
  options.cache_dir = cache;
  args.dense = std::make_unique<LlamaCppBackend>("m", options, server.url());
  // An empty edges file and an empty set of validated symbols keep graph links and validation from
  // affecting the ranking.
  args.edges_path = dir.write("edges.jsonl", "");
  args.validated = std::make_shared<const ValidatedSymbols>();
  // The arguments own the dense backend through a unique_ptr, so they can only be moved in and
  // must not be used afterwards.
  HybridBackend hybrid(std::move(args));
  ::testing::internal::CaptureStderr();
  hybrid.build(corpus());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(hybrid.dense_available());
  EXPECT_EQ(hybrid.stats()["dense"]["dim"], 64);
  const auto hits = hybrid.query("drill a hole in the part", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].symbol, "IPart.Hole");
  EXPECT_TRUE(fs::exists(files().final_file));
}

}  // namespace
}  // namespace serve::semantic_search
