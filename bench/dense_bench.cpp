// Dense retrieval against the fake llama-server on loopback: the vector-cache
// build rate of the model-server backend, and one dense query over the whole
// synthetic large knowledge base (one embeddings request plus the cosine
// scan of every corpus row). Vectors are 384 wide, as a small embedding model's.
#include "large_kb.h"

#include "brevane/net/client/http_client.h"
#include "brevane/net/server/server.h"
#include "brevane/process/process_manager.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/dense_backends.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ss = serve::semantic_search;
namespace pm = brevane::process_manager;

// The fake server for the whole process.
struct FakeServer {
  // The constructor fills this with the loopback address and chosen port; clients build their
  // requests on it.
  std::string url;
  pm::Child child;

  // Port 0 makes the system pick an unused port. The socket closes on return, which frees the
  // number for the child to bind.
  static std::uint16_t free_port() {
    auto socket = brevane::net::ListenSocket::bind_tcp4("127.0.0.1", 0);
    return socket.port();
  }

  // The child inherits this process's environment plus the vector width, and its standard output
  // is discarded so that it cannot mix with the benchmark report.
  static pm::Child start(std::uint16_t port) {
    pm::StartOptions options;
    options.stdout_stream = pm::Stream::null();
    auto env = pm::current_environment();
    env["FAKE_LLAMA_DIM"] = "384";
    options.env = env;
    return pm::Child::spawn({FAKE_LLAMA_SERVER_EXE, "--host", "127.0.0.1", "--port", std::to_string(port)}, options, true);
  }

  // Returns as soon as one health request succeeds. A refused connection throws while the child is
  // still starting, so each failure waits 10 ms before the next of at most 500 tries.
  explicit FakeServer(std::uint16_t port) : url("http://127.0.0.1:" + std::to_string(port)), child(start(port)) {
    brevane::net::HttpClient http({.timeout_s = 1.0});
    for (int i = 0; i < 500; ++i) {
      try {
        http.get(url + "/health");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Delegating draws the port once, so the url and the child get the same number.
  FakeServer() : FakeServer(free_port()) {}
  ~FakeServer() { child.kill_group(); }
};

// The child starts on the first call and is killed when the static is destroyed at exit.
const FakeServer& server() {
  static const FakeServer fake;
  return fake;
}

struct LargeCorpus : bench::TemporaryLargeKb {
  ss::DocList docs;
  // The base class has written the files by the time docs is initialised, so read_corpus finds a
  // complete folder.
  LargeCorpus() : TemporaryLargeKb("dense-kb"), docs(ss::read_corpus(ss::DEFAULT_KINDS(), ss::KbFiles::in(dir))) {}
};

const LargeCorpus& corpus() {
  static const LargeCorpus large;
  return large;
}

ss::LlamaCppBackend backend(const fs::path& cache) {
  ss::DenseOptions options;
  options.cache_dir = cache;
  return ss::LlamaCppBackend("bench-model", options, server().url);
}

void BM_VectorCacheBuild(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& all = *corpus().docs;
  // The min keeps the end iterator inside a corpus smaller than the requested count.
  const ss::DocList docs = ss::make_doc_list(std::vector<ss::Doc>(all.begin(), all.begin() + std::min(count, all.size())));
  const fs::path cache = corpus().dir / "vector-cache-build";
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing the folder, untimed, makes each iteration embed the documents again instead of
    // finding the previous iteration's vectors.
    fs::remove_all(cache);
    state.ResumeTiming();
    auto dense = backend(cache);
    dense.build(docs);
    benchmark::DoNotOptimize(dense.matrix());
  }
  // The count is per iteration: 2048 documents in half a second per iteration report 4096 per
  // second.
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(docs->size()), benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time is needed because the work done in the server process does not count as this process's
// CPU time.
BENCHMARK(BM_VectorCacheBuild)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DenseQueryLargeKb(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the build to one.
  static ss::LlamaCppBackend* dense = [] {
    auto* built = new ss::LlamaCppBackend(backend(corpus().dir / "vector-cache-query"));
    built->build(corpus().docs);
    return built;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(dense->query("create a sketch on the top plane and extrude it", 8));
  state.counters["docs"] = static_cast<double>(corpus().docs->size());
}
BENCHMARK(BM_DenseQueryLargeKb)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
