// /v1/search with the model-server backend of a running context service,
// against the fake llama-server: the corpus vectors are built, cached under
// the application folder and used to answer.
#include "fakes/fake_servers.h"
#include "launched_service.h"
#include "serve/model_server/llm_client.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/dense_backends.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

namespace serve::api::testing {
namespace {

namespace search = serve::semantic_search;
using ::testing::HasSubstr;
using ::testing::Not;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The texts the fake server was sent, summed over its request log.
std::int64_t texts_sent(const fs::path& log) {
  std::istringstream lines(read_all_file(log));
  std::int64_t total = 0;
  for (std::string line; std::getline(lines, line);) total += std::stoll(line);
  return total;
}

// The service's stderr once it has said `line`, waiting at most 60 s.
std::string stderr_after(const LaunchedService& service, const std::string& line) {
  for (int i = 0; i < 3000 && service.stderr_text().find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return service.stderr_text();
}

// The unit-length vector of one text, asked for on its own (a batch of one
// cannot come back out of order).
std::vector<float> vector_alone(const std::string& url, const std::string& text) {
  return search::_unit_rows(serve::model_server::embed({text}, {.url = url, .batch_size = 1})).data;
}

TEST(DenseSearch, TheModelServerBackendAnswersAndCachesItsVectors) {
  testing_support::FakeLlamaServer embedder;
  LaunchedService service({.env = {{"ZURAZA_EMBED_URL", embedder.url()}}});
  const std::string url = service.wait_for_url();
  brevane::net::HttpClient http({.timeout_s = 120});
  const auto body = http.get(url + "/v1/search?q=active%20document&k=3&backend=llamacpp&model=m").json();
  EXPECT_EQ(body["backend"], "llamacpp");
  EXPECT_EQ(body["summary"]["degraded"], false) << body.dump();
  ASSERT_EQ(body["hits"].size(), 3u);
  EXPECT_THAT(body["hits"][0]["symbol"].get<std::string>(), ::testing::HasSubstr("Active"));
  bool cached = false;
  for (const auto& entry : fs::directory_iterator(service.app_dir() / ".cache" / "embed")) {
    cached = cached || entry.path().filename().string().rfind("m__", 0) == 0;
  }
  EXPECT_TRUE(cached);
  EXPECT_THAT(service.stderr_text(), ::testing::HasSubstr("build llamacpp:m: "));
}

// The build's progress names the model reference the vectors are cached
// under, not the chat model's label.
TEST(DenseSearch, TheBuildProgressNamesTheModelReference) {
  testing_support::FakeLlamaServer embedder;
  LaunchedService service({.env = {{"ZURAZA_EMBED_URL", embedder.url()}}});
  const std::string url = service.wait_for_url();
  brevane::net::HttpClient http({.timeout_s = 120});
  const auto body = http.get(url + "/v1/search?q=active%20document&k=3&backend=llamacpp&model=my%20model/x").json();
  EXPECT_EQ(body["summary"]["degraded"], false) << body.dump();
  const std::string err = service.stderr_text();
  EXPECT_THAT(err, HasSubstr("embed my model/x"));
  EXPECT_THAT(err, Not(HasSubstr("embed local")));
  EXPECT_THAT(err, HasSubstr("build llamacpp:my model/x: "));
}

// A vector cache file left unreadable by an earlier build is discarded and
// built again by the search that needs it.
TEST(DenseSearch, AnUnreadableCacheFileIsRebuiltBySearch) {
  testing_support::FakeLlamaServer embedder;
  LaunchedService service({.env = {{"ZURAZA_EMBED_URL", embedder.url()}}});
  const std::string url = service.wait_for_url();
  const auto docs = search::read_corpus(search::DEFAULT_KINDS(), search::KbFiles::in(service.app_dir() / "data"));
  const auto files = search::VectorCacheFiles::of(service.app_dir() / ".cache" / "embed", "m",
                                                  search::_corpus_signature(*docs));
  fs::create_directories(files.final_file.parent_path());
  std::ofstream(files.legacy_npz) << "cut short";
  brevane::net::HttpClient http({.timeout_s = 120});
  const auto body = http.get(url + "/v1/search?q=active%20document&k=3&backend=llamacpp&model=m").json();
  EXPECT_EQ(body["summary"]["degraded"], false) << body.dump();
  EXPECT_THAT(service.stderr_text(), HasSubstr("discard llamacpp:m: unreadable vector cache "));
  EXPECT_EQ(search::read_npz(files.final_file, "matrix").rows, static_cast<std::int64_t>(docs->size()));
}

// The hybrid backends' dense halves build at start-up while the first search
// asks the model-server backend of the search model, whose cache file is the
// search hybrid's: each cache file is embedded once, in corpus order, and
// the hits are the best dot products, although every batch comes back
// reversed.
TEST(DenseSearch, EachVectorCacheIsBuiltOnceAndFollowsTheCorpus) {
  testing_support::TempDir logs;
  const fs::path requests = logs.path() / "requests.log";
  testing_support::FakeLlamaServer embedder(
      {{"FAKE_LLAMA_SHUFFLE", "1"}, {"FAKE_LLAMA_DELAY_MS", "20"}, {"FAKE_LLAMA_REQUEST_LOG", requests.string()}});
  LaunchedService service({.env = {{"ZURAZA_EMBED_URL", embedder.url()},
                                   {"ZURAZA_HYBRID_DISABLE_DENSE", "0"},
                                   {"ZURAZA_LLM_MODEL", "fake-embedder"}}});
  const std::string url = service.wait_for_url();
  brevane::net::HttpClient http({.timeout_s = 120});
  const std::string query = "active document";
  const auto body = http.get(url + "/v1/search?q=active%20document&k=5&backend=llamacpp").json();
  ASSERT_EQ(body["summary"]["degraded"], false) << body.dump();
  const std::string err = stderr_after(service, "built retrieval backend hybrid (embeddinggemma-300M)");

  const auto docs = search::read_corpus(search::DEFAULT_KINDS(), search::KbFiles::in(service.app_dir() / "data"));
  const auto total = static_cast<std::int64_t>(docs->size());
  // The search model's file, the context model's, and the query.
  EXPECT_EQ(texts_sent(requests), 2 * total + 1);
  const std::string done = "build llamacpp:all-MiniLM-L6-v2: " + std::to_string(total) + "/" + std::to_string(total);
  EXPECT_EQ(occurrences(err, done), 1u) << err;
  EXPECT_THAT(err, HasSubstr("embed all-MiniLM-L6-v2: "));  // the model reference, not the chat label
  EXPECT_THAT(err, Not(HasSubstr("embed fake-embedder")));

  const fs::path file = search::VectorCacheFiles::of(service.app_dir() / ".cache" / "embed", "all-MiniLM-L6-v2",
                                                     search::_corpus_signature(*docs)).final_file;
  const search::Matrix matrix = search::read_npz(file, "matrix");
  ASSERT_EQ(matrix.rows, total);
  for (std::int64_t row = 0; row < total; ++row) {
    const auto& doc = (*docs)[static_cast<std::size_t>(row)];
    EXPECT_EQ(std::vector<float>(matrix.row(row), matrix.row(row) + matrix.cols),
              vector_alone(embedder.url(), search::_bound_text(doc.text)))
        << "row " << row << " " << doc.symbol;
  }

  const auto q = vector_alone(embedder.url(), search::_bound_text(search::_query_text(query)));
  std::vector<float> dots;
  for (std::int64_t row = 0; row < total; ++row) {
    dots.push_back(std::inner_product(matrix.row(row), matrix.row(row) + matrix.cols, q.begin(), 0.0f));
  }
  std::vector<float> best = dots;
  std::sort(best.begin(), best.end(), std::greater<>());
  ASSERT_EQ(body["hits"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(body["hits"][i]["score"].get<double>(), best[i], 1e-5) << i;
    bool scored = false;  // a symbol may name several documents (accessors)
    for (std::size_t d = 0; d < docs->size(); ++d) {
      scored = scored || ((*docs)[d].symbol == body["hits"][i]["symbol"] && std::abs(dots[d] - best[i]) < 1e-5);
    }
    EXPECT_TRUE(scored) << body["hits"][i].dump();
  }
}

}  // namespace
}  // namespace serve::api::testing
