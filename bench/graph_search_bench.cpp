// Graph search benchmarks over the synthetic large knowledge base: building
// the transition graph, shortest call paths, and member listings.
#include "large_kb.h"

#include "serve/graph/members.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace serve::graph_search;

// The knowledge base, written once per process into a temporary folder, with
// the graph, the index and the co-implementation map built from it.
struct LargeKb : bench::TemporaryLargeKb {
  CastGroups groups;
  TransitionGraph graph;
  serve::verify::Index index;
  CoImplMap coimpl;

  LargeKb() : TemporaryLargeKb("graph") {
    groups = read_cast_groups(cast_groups());
    graph = TransitionGraph::read(edges(), groups, DEFAULT_CAST_HUB_THRESHOLD);
    index = serve::verify::Index::read(dir / "graph" / "static_nodes.jsonl");
    coimpl = coimpl_from(groups);
  }
  fs::path edges() const { return dir / "graph" / "static_edges.jsonl"; }
  fs::path cast_groups() const { return dir / "graph" / "cast_groups.jsonl"; }
};

const LargeKb& large_kb() {
  static const LargeKb kb;
  return kb;
}

void BM_GraphLoad(benchmark::State& state) {
  const auto& kb = large_kb();
  for (auto _ : state) {
    auto graph = TransitionGraph::read(kb.edges(), kb.groups, DEFAULT_CAST_HUB_THRESHOLD);
    benchmark::DoNotOptimize(graph.adj().size());
  }
  state.counters["edges"] = static_cast<double>(kb.summary.edges);
}
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);

// The interface farthest from IApplication that the generator names.
void BM_PathToDeepInterface(benchmark::State& state) {
  const auto& kb = large_kb();
  for (auto _ : state) benchmark::DoNotOptimize(kb.graph.path("IApplication", kb.summary.deep_interface));
}
BENCHMARK(BM_PathToDeepInterface)->Unit(benchmark::kMicrosecond);

// No path within the bound: one step short of the deep interface, the search
// explores everything it can reach before giving up.
void BM_PathDepthExhausted(benchmark::State& state) {
  const auto& kb = large_kb();
  const auto steps = kb.graph.path("IApplication", kb.summary.deep_interface);
  const int depth = steps ? static_cast<int>(steps->size()) - 1 : DEFAULT_PATH_DEPTH;
  for (auto _ : state) benchmark::DoNotOptimize(kb.graph.path("IApplication", kb.summary.deep_interface, depth));
  state.counters["depth"] = depth;
}
BENCHMARK(BM_PathDepthExhausted)->Unit(benchmark::kMicrosecond);

void BM_MembersOf(benchmark::State& state) {
  const auto& kb = large_kb();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(members_of(kb.index, kb.coimpl, kb.summary.some_interface, limit));
}
BENCHMARK(BM_MembersOf)->Arg(40)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MemberRecords(benchmark::State& state) {
  const auto& kb = large_kb();
  for (auto _ : state) benchmark::DoNotOptimize(member_records(kb.index, kb.coimpl, kb.summary.some_interface));
}
BENCHMARK(BM_MemberRecords)->Unit(benchmark::kMicrosecond);

// Scans every (owner, member) key of the index.
void BM_OwnerRecordsForMember(benchmark::State& state) {
  const auto& kb = large_kb();
  for (auto _ : state) benchmark::DoNotOptimize(owner_records_for_member(kb.index, kb.summary.some_member));
}
BENCHMARK(BM_OwnerRecordsForMember)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
