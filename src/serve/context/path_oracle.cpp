/*
 * Passes path checks and the rerank settings through to the compiler oracle.
 */
#include "serve/context/path_oracle.h"

namespace serve::graph_search {

bool CompilerPathOracle::enabled() const { return serve::compiler_oracle::compiler_rerank_enabled(); }

std::int64_t CompilerPathOracle::top() const { return serve::compiler_oracle::compiler_rerank_top(); }

OracleResults CompilerPathOracle::check(const Index& ix, const std::vector<Path>& paths,
                                        std::string_view start) const {
  return oracle_.check_paths(ix, paths, start);
}

// The static is built on the first call, which C++ makes thread-safe, and every later call returns
// the same object.
const PathOracle& process_path_oracle() {
  static const CompilerPathOracle oracle(serve::compiler_oracle::process_oracle());
  return oracle;
}

}  // namespace serve::graph_search
