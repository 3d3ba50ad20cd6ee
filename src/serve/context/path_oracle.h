// The compiler's judgement of candidate API paths as the grounding context
// uses it: the rerank switch, the number of candidates worth compiling, and
// one batch check that maps path signatures to verdicts. An interface so that
// tests and benchmarks can put a scripted or a separately cached oracle in
// place of the process's.
//
//   const PathOracle& oracle = process_path_oracle();
//   if (oracle.enabled()) results = oracle.check(ix, paths, "IApplication");
//
// Callers treat every failure of an oracle as "no verdict" (fail open).
// Implementations must be safe to call from several threads at once.
#pragma once

#include "serve/compiler/compiler_oracle.h"
#include "serve/compiler/oracle_result.h"
#include "serve/index/index.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace serve::graph_search {

using serve::compiler_oracle::OracleResults;
using serve::verify::Index;
using Path = std::vector<PathStep>;

class PathOracle {
 public:
  virtual ~PathOracle() = default;
  // Whether paths should be compiled at all (ZURAZA_COMPILER_RERANK).
  virtual bool enabled() const = 0;
  // How many of the best candidates to compile (at least 1).
  virtual std::int64_t top() const = 0;
  // Path signature -> verdict, one compiler run for all `paths`.
  virtual OracleResults check(const Index& ix, const std::vector<Path>& paths,
                              std::string_view start) const = 0;
};

// The switches of the process environment, read on every call, over a given
// CompilerOracle (not owned; it must outlive this object).
class CompilerPathOracle final : public PathOracle {
 public:
  explicit CompilerPathOracle(serve::compiler_oracle::CompilerOracle& oracle) : oracle_(oracle) {}
  bool enabled() const override;
  std::int64_t top() const override;
  OracleResults check(const Index& ix, const std::vector<Path>& paths,
                      std::string_view start) const override;

 private:
  serve::compiler_oracle::CompilerOracle& oracle_;
};

// Over the process's compiler oracle and its persistent verdict cache.
const PathOracle& process_path_oracle();

}  // namespace serve::graph_search
