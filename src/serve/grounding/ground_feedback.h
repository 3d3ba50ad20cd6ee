// The rewrite instruction for a script whose grounding found invalid
// symbols: each finding with the real signatures of its nearest valid
// members (and their collection follow-ups), the existing types when a type
// name was wrong, and fixed bridge hints from the generic document to the 3D
// document, closed by the order to rewrite `def run(app)`.
//
//   std::string text = feedback_text(ix, check_code(ix, code));
//   // The following API symbols are invalid OR used with the wrong call shape ...
//   //   - IApplication.Documents: member exists but is ['property_get'] with 0 call args; ...
//   //       correct signature -> IApplication.Documents -> IDocuments  [property_get]
//   // Rewrite `def run(app)` using ONLY these valid symbols. Output ONLY the ```python code block.
//
// Lines joined by "\n", no trailing line break; findings rendered in the
// given order, never merged. Only reads the index; safe from any thread.
#pragma once

#include "serve/grounding/ground.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace serve::ground {

// Members that usually follow a collection-like return type, in order.
inline constexpr std::array<std::string_view, 6> COMMON_HELPER_NAMES = {
    "Count", "Item", "GetCount", "GetByIndex", "First", "ModelObjects"};
inline constexpr std::size_t COMMON_HELPER_LIMIT = 6;

// The rewrite instruction. A finding without a text `symbol` is a caller
// error (std::invalid_argument).
std::string feedback_text(const Index& ix, const std::vector<Finding>& invalid);

// COM bridge hints for a finding's symbol, possibly none.
std::vector<std::string> _bridge_hints(const Index& ix, std::string_view symbol);

// Up to six signatures of the follow-up members of `iface`.
std::vector<std::string> _common_helpers(const Index& ix, std::string_view iface);

}  // namespace serve::ground
