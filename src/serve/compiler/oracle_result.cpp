/*
 * Turns a candidate path into its signature text and finds a stored verdict by that text.
 */
#include "serve/compiler/oracle_result.h"

namespace serve::compiler_oracle {

std::string path_signature(const Path& steps) {
  std::string signature;
  for (const PathStep& step : steps) {
    if (!signature.empty() || &step != &steps.front()) signature += " | ";
    signature += step.kind.value_or("");
    signature += ':';
    signature += step.from.value_or("");
    signature += '.';
    signature += step.member.value_or("");
    signature += '/';
    signature += std::to_string(step.req);
    signature += "->";
    signature += step.to;
  }
  return signature;
}

// The pointer leads into `results`, so it holds only while that map keeps the entry; nullptr means
// the path has no entry there.
const OracleResult* result_for_signature(const OracleResults& results, const Path& steps) {
  auto found = results.find(path_signature(steps));
  return found == results.end() ? nullptr : &found->second;
}

}  // namespace serve::compiler_oracle
