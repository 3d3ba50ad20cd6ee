// The compiler path oracle: tells the graph search which candidate API paths
// type-check as C# against the reference assemblies, compiling the probes of
// all uncached paths of one call in a single compiler run and caching the
// verdicts. It fails open: whenever no verdict can be had a path is
// "unavailable" and the caller's ranking stays as it was.
//
//   if (compiler_rerank_enabled()) {
//     auto results = check_paths(ix, candidates);   // signature -> OracleResult
//     if (auto* r = result_for_signature(results, candidates[0]); r && r->valid) ...
//   }
//
// Settings read on every call: ZURAZA_COMPILER_RERANK (on unless "0",
// "false", "no", "off"), ZURAZA_COMPILER_RERANK_TOP, ZURAZA_COMPILER_RERANK_
// TIMEOUT (seconds, default 5.0).
//
// Thread safety: a CompilerOracle may be used from several threads; its
// command prefix and availability are computed once, each compile has its
// own temporary folder and child process.
#pragma once

#include "brevane/runtime/environment.h"
#include "serve/compiler/oracle_cache.h"
#include "serve/compiler/oracle_result.h"
#include "serve/compiler/probe_source.h"
#include "serve/compiler/toolchain.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::compiler_oracle {

using serve::compiler_check::Availability;
using serve::compiler_check::Toolchain;

inline constexpr double DEFAULT_RERANK_TIMEOUT_S = 5.0;
inline constexpr std::int64_t DEFAULT_RERANK_TOP = 8;

bool compiler_rerank_enabled(const brevane::runtime::EnvLookup& env = brevane::runtime::process_env);
std::int64_t compiler_rerank_top(std::int64_t default_top = DEFAULT_RERANK_TOP,
                                 const brevane::runtime::EnvLookup& env = brevane::runtime::process_env);

// One compiler run: whether it succeeded, its status, and (line, "CSxxxx:
// message") for every error line carrying a position.
struct CompileOutcome {
  bool success = false;
  int returncode = 0;
  std::vector<std::pair<int, std::string>> errors;
};

class CompilerOracle {
 public:
  // Neither pointer is owned; both must outlive the oracle.
  CompilerOracle(const Toolchain& toolchain, OracleCache& cache,
                 brevane::runtime::EnvLookup env = brevane::runtime::process_env);

  // One entry per distinct signature among `paths`.
  OracleResults check_paths(const Index& ix, const std::vector<Path>& paths, std::string_view start = "IApplication");

  // The compiler and its options and references; empty without a compiler.
  const std::vector<std::string>& _compiler_prefix();
  const Availability& _compiler_available_cached();
  // Throws what the process layer throws (time-out, start failure) and
  // std::system_error when the source cannot be written.
  CompileOutcome _compile_source(std::string_view csharp, std::chrono::milliseconds timeout);

 private:
  std::chrono::milliseconds timeout() const;

  const Toolchain& toolchain_;
  OracleCache& cache_;
  brevane::runtime::EnvLookup env_;
  std::once_flag prefix_once_, available_once_;
  std::vector<std::string> prefix_;
  Availability available_;
};

// The process's oracle over process_toolchain() and process_oracle_cache().
CompilerOracle& process_oracle();
OracleResults check_paths(const Index& ix, const std::vector<Path>& paths, std::string_view start = "IApplication");

// (line, "CSxxxx: message") of every output line that reports an error at a
// (line, column) position.
std::vector<std::pair<int, std::string>> parse_positioned_errors(std::string_view output);

}  // namespace serve::compiler_oracle
