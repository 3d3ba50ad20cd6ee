// The oracle's persistent verdicts: an append-only JSON Lines file of
// {"key", "valid", "diagnostics"} rows keyed by a SHA-1 over the scheme, a
// token of the knowledge-base graph files, the verifier backend and the path
// signature, so a path is compiled once per knowledge-base state and backend,
// also across restarts.
//
//   OracleCache& cache = process_oracle_cache();
//   auto hits = cache.load();                  // memoised until the next append
//   cache.append({{cache.key(sig), result}});
//
// File: ZURAZA_COMPILER_RERANK_CACHE when set, else ROOT/.tmp/
// compiler_path_cache.jsonl. Bad lines are skipped. No failure of the cache
// reaches the caller; it only loses hits. The file only grows, so the memory
// holds the verdicts of its last max_read_bytes, at most max_entries of them
// (the latest lines win).
//
// Thread safety: all members may be called from several threads; the token
// is computed once, the loaded map is replaced (never changed) under a lock.
// Appends from several processes each write whole lines in append mode.
#pragma once

#include "brevane/runtime/environment.h"
#include "serve/compiler/oracle_result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace serve::compiler_oracle {

namespace fs = std::filesystem;

using CacheMap = std::unordered_map<std::string, OracleResult>;
using CacheRow = std::pair<std::string, OracleResult>;

// Enough for the verdicts of tens of thousands of paths, the most recent kept.
inline constexpr std::uintmax_t ORACLE_CACHE_READ_BYTES = 8u << 20;
inline constexpr std::size_t ORACLE_CACHE_ENTRIES = 50000;

struct OracleCacheSetup {
  brevane::runtime::EnvLookup env;  // ZURAZA_COMPILER_RERANK_CACHE, read on every use
  fs::path root;                    // ROOT
  fs::path graph_manifest;          // GRAPH_MANIFEST, GRAPH_NODES, GRAPH_EDGES
  fs::path graph_nodes;
  fs::path graph_edges;
  std::function<std::string()> backend;  // the verifier backend at the moment of the call
  std::uintmax_t max_read_bytes = ORACLE_CACHE_READ_BYTES;  // of the file's end
  std::size_t max_entries = ORACLE_CACHE_ENTRIES;
};

class OracleCache {
 public:
  explicit OracleCache(OracleCacheSetup setup);

  // 16 hex digits over the manifest's bytes and the size and modification
  // time of the nodes and edges files; computed once.
  const std::string& kb_token();
  // The cache file's path.
  fs::path path() const;
  // 40 hex digits: SHA-1 of "v2|" token "|" backend "|" signature.
  std::string key(const std::string& signature);
  // Key -> result with status "cached". Read on the first call and after
  // each successful append; the same map otherwise.
  std::shared_ptr<const CacheMap> load();
  // Appends one line per row whose result has a verdict, then makes the next
  // load read the file again. A failure writes what it could and is ignored.
  void append(const std::vector<CacheRow>& rows);

 private:
  std::shared_ptr<const CacheMap> read_file() const;

  OracleCacheSetup setup_;
  std::once_flag token_once_;
  std::string token_;
  std::mutex memo_mutex_;
  std::shared_ptr<const CacheMap> memo_;
};

// The process's cache over the settings and the process environment.
OracleCache& process_oracle_cache();

}  // namespace serve::compiler_oracle
