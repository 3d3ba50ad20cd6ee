// Columnar export of the synthetic large knowledge base: the whole run of
// build_parquet (reading the graph files, building and writing the four
// ZSTD Parquet tables), with the written bytes and rows as counters, and
// the Parquet encoding of the nodes table alone.
#include "large_kb.h"

#include "scripts/build_parquet/build_parquet.h"
#include "scripts/build_parquet/kb_tables.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const bench::TemporaryLargeKb& large_kb() {
  static const bench::TemporaryLargeKb kb("parquet");
  return kb;
}

void BM_ExportLargeKb(benchmark::State& state) {
  const auto& kb = large_kb();
  const fs::path out = kb.dir / "parquet";
  for (auto _ : state) {
    std::ostringstream stdout_text, stderr_text;
    const int status = scripts::build_parquet::main_with({"--kb", kb.dir.string(), "--out", out.string()},
                                                         stdout_text, stderr_text);
    if (status != 0) state.SkipWithError(stderr_text.str().c_str());
  }
  double bytes = 0;
  for (const char* table : {"nodes", "edges", "cast_groups", "validation_results"}) {
    const auto size = static_cast<double>(fs::file_size(out / (std::string(table) + ".parquet")));
    state.counters[std::string(table) + "_bytes"] = size;
    bytes += size;
  }
  state.counters["parquet_bytes"] = bytes;
  double input = 0;
  for (const char* file : {"static_nodes.jsonl", "static_edges.jsonl", "cast_groups.jsonl", "validation_results.jsonl"}) {
    input += static_cast<double>(fs::file_size(kb.dir / "graph" / file));
  }
  state.counters["jsonl_bytes"] = input;
}
BENCHMARK(BM_ExportLargeKb)->Unit(benchmark::kMillisecond);

void BM_EncodeNodesTable(benchmark::State& state) {
  const auto table = scripts::build_parquet::build_nodes(large_kb().dir / "graph");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string file = scripts::parquet::encode_parquet(table);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["rows"] = static_cast<double>(scripts::build_parquet::row_count(table));
  state.counters["parquet_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeNodesTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
