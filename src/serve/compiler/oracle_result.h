// The path signature, the text by which one candidate API path is known to
// the graph search, the probe generator, the oracle cache and the oracle;
// and OracleResult, the oracle's verdict for one path.
//
//   path_signature({{kind "property_get", from "IApplication", member
//                    "ActiveDocument", to "IZurazaDocument", req 0}})
//     -> "property_get:IApplication.ActiveDocument/0->IZurazaDocument"
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include "serve/graph/path_step.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace serve::compiler_oracle {

using serve::graph_search::PathStep;
using Path = std::vector<PathStep>;

struct OracleResult {
  std::string status;               // "valid", "invalid", "cached" or "unavailable"
  std::optional<bool> valid;        // none when there is no verdict
  std::vector<std::string> diagnostics;

  bool operator==(const OracleResult&) const = default;
};

// Signature -> verdict, as check_paths returns it.
using OracleResults = std::map<std::string, OracleResult>;

// For each step "kind:from.member/req->to" (missing fields empty, req 0 as
// "0"), joined by " | "; the empty text for no steps.
std::string path_signature(const Path& steps);

// The result stored under the signature of `steps`, or nullptr.
const OracleResult* result_for_signature(const OracleResults& results, const Path& steps);

}  // namespace serve::compiler_oracle
