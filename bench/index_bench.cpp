// API index benchmarks over the synthetic large knowledge base: loading the
// index, and verifications that end in a nearest-name search.
#include "large_kb.h"

#include "serve/index/index.h"
#include "serve/index/verify.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using serve::verify::Index;

// The knowledge base, written once per process into a temporary folder.
struct LargeKb : bench::TemporaryLargeKb {
  LargeKb() : TemporaryLargeKb("kb") {}
  fs::path nodes() const { return dir / "graph" / "static_nodes.jsonl"; }
  fs::path surface() const { return dir / "graph" / "build_surface.jsonl"; }
};

const LargeKb& large_kb() {
  static const LargeKb kb;
  return kb;
}

const Index& large_index() {
  static const Index ix = Index::read(large_kb().nodes(), serve::build_drift::BuildSurface::load(large_kb().surface()));
  return ix;
}

void BM_IndexLoad(benchmark::State& state) {
  const auto& kb = large_kb();
  double heap_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = ::mallinfo2().uordblks;
    state.ResumeTiming();
    auto ix = std::make_unique<Index>(Index::read(kb.nodes(), serve::build_drift::BuildSurface::load(kb.surface())));
    benchmark::DoNotOptimize(ix.get());
    state.PauseTiming();  // a service never frees its index; keep that cost out
    heap_mb = static_cast<double>(::mallinfo2().uordblks - before) / (1024 * 1024);
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["members"] = static_cast<double>(kb.summary.members);
  // Heap the index holds, against the two files it reads.
  state.counters["heap_mb"] = heap_mb;
  state.counters["files_mb"] = static_cast<double>(fs::file_size(kb.nodes()) + fs::file_size(kb.surface())) / (1024 * 1024);
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond);

// A member the owner lacks: the has-no-member answer with nearest members.
void BM_VerifyUnknownMember(benchmark::State& state) {
  const Index& ix = large_index();
  const auto& s = large_kb().summary;
  const serve::verify::VerifyRequest request{.symbol = s.some_interface + "." + s.some_member + "Typo"};
  for (auto _ : state) benchmark::DoNotOptimize(serve::verify::verify_one(ix, request));
}
BENCHMARK(BM_VerifyUnknownMember)->Unit(benchmark::kMicrosecond);

// A type that does not exist: nearest types over every type name.
void BM_VerifyUnknownType(benchmark::State& state) {
  const Index& ix = large_index();
  const serve::verify::VerifyRequest request{.symbol = "IZurazaSketchEdgeColection.Count"};
  for (auto _ : state) benchmark::DoNotOptimize(serve::verify::verify_one(ix, request));
}
BENCHMARK(BM_VerifyUnknownType)->Unit(benchmark::kMicrosecond);

void BM_VerifyKnownMember(benchmark::State& state) {
  const Index& ix = large_index();
  const auto& s = large_kb().summary;
  const serve::verify::VerifyRequest request{.symbol = s.some_interface + "." + s.some_member};
  for (auto _ : state) benchmark::DoNotOptimize(serve::verify::verify_one(ix, request));
}
BENCHMARK(BM_VerifyKnownMember)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
