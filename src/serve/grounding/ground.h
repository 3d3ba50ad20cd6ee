// Symbol grounding of a whole agent script: every interface member the
// script uses on a value whose interface a small type inference can follow
// (`app` is IApplication, a cast names its target, a member access takes the
// member's recorded return type), checked against the API index, plus calls
// with the wrong call shape and casts to interfaces that cannot be right.
//
//   auto findings = check_code(ix, "def run(app):\n    docs = app.Documents()\n");
//   findings[0]["matched_as"]   // "call_shape"
//   findings[0]["reason"]       // "member exists but is ['property_get'] with 0 call args; ..."
//
// Each analysis parses the script itself with the embedded interpreter and
// visits the syntax tree breadth-first; a script that does not parse gives
// empty results. Findings are fresh JSON records (keys in fixed order) that
// the caller owns. Only reads the index; safe from any number of threads
// (parsing itself runs one thread at a time, under the interpreter's lock).
#pragma once

#include "serve/index/index.h"

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace serve::ground {

using Finding = kb::Json;
using verify::Index;

// How many attribute accesses and calls one inference follows; the
// interpreter's own recursion limit is of this order.
inline constexpr int MAX_INFER_DEPTH = 1000;

// An expression nested deeper than MAX_INFER_DEPTH.
class InferenceDepthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExtractedSymbols {
  // "Interface.Member" in first-use order, without repeats.
  std::vector<std::string> symbols;
  // Identifiers of the form ks[A-Z]\w+ (ZURAZA enumeration constants).
  std::set<std::string> enum_candidates;
};

// Whether `identifier` looks like an enumeration constant (ks, an upper-case
// letter A-Z, one or more word characters of any script).
bool is_enum_candidate(std::string_view identifier);

ExtractedSymbols extract_symbols(const Index& ix, std::string_view code);

// {symbol "cast.<target>", valid, matched_as "cast_target", reason,
// nearest_valid[, signature]} for each cast to "IDocument3D" or to a type the
// index does not know, in walk order, repeats included.
std::vector<Finding> _cast_target_errors(const Index& ix, std::string_view code);

// {symbol, valid, matched_as "call_shape", reason, nearest_valid, signature}
// for each call of a known member whose shape its nodes do not allow, in walk
// order, repeats included.
std::vector<Finding> _call_shape_errors(const Index& ix, std::string_view code);

// The invalid verification records of the extracted member symbols, then of
// the enum-value candidates, then the call-shape and the cast-target records.
// Like the three analyses, throws InferenceDepthError for an expression too
// deep to follow and std::runtime_error when the parser fails other than by
// a syntax error (a NUL character, nesting too deep to build).
std::vector<Finding> check_code(const Index& ix, std::string_view code);

}  // namespace serve::ground
