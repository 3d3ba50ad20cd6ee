// The probe source of the path oracle: one C# static method per candidate
// API path, inside one class Probe, each performing the path's steps from the
// application object one statement at a time, with the exact line range of
// every probe, so that one compiler run checks all paths and each error is
// attributed to the path whose probe holds its line.
//
//   auto [source, probes] = _source_for(ix, {path_a, path_b}, "IApplication");
//   // probes[0].start_line == 8 (header of C0) ... probes[0].end_line ("    }")
//
// Pure functions over a read-only Index; safe from any thread.
#pragma once

#include "serve/compiler/oracle_result.h"
#include "serve/compiler/stub_types.h"
#include "serve/index/index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::compiler_oracle {

using serve::verify::Index;
using serve::verify::Node;

// The namespaces every probe source imports, in order.
inline constexpr const auto& _USINGS = serve::compiler_check::STUB_NAMESPACES;

// One probe: the path's position, its signature and its 1-based lines from
// the header to the closing brace, both inclusive.
struct _Probe {
  int index = 0;
  std::string signature;
  int start_line = 0;
  int end_line = 0;
  bool operator==(const _Probe&) const = default;
};

struct ProbeSource {
  std::string source;
  std::vector<_Probe> probes;
};

// The probe source for `paths`, starting at interface `start`.
ProbeSource _source_for(const Index& ix, const std::vector<Path>& paths, std::string_view start = "IApplication");

// Appends one statement for `step`; returns (next variable number, next
// current type).
std::pair<int, std::string> _emit_step(const Index& ix, std::vector<std::string>& lines, int var_idx,
                                       const std::string& current_type, const PathStep& step);

// The probe's C# type of a COM type name: object, string, bool, double, int
// or void for the primitive families, other names unchanged (trimmed).
std::string _cs_type(std::string_view type_name);
// The overload for a call with `req` arguments: the first whose required
// count or parameter count equals req, else the first; nullptr when unknown.
const Node* _member_node(const Index& ix, std::string_view owner, std::string_view member, std::int64_t req);
// The placeholder argument for a parameter record.
std::string _param_default(const serve::kb::Json& param);
// Placeholders for the first max(0, req) parameters, joined by ", ".
std::string _args_for(const Index& ix, std::string_view owner, std::string_view member, std::int64_t req);
// The C# type of the value a step produces.
std::string _return_type(const Index& ix, const PathStep& step);

// Python float() of a text (white space, sign, exponent, inf/infinity/nan);
// `fallback` when it does not parse.
double _safe_float(std::string_view text, double fallback = 0.0);

}  // namespace serve::compiler_oracle
