// The agent-facing blocks of code verification: the structural block for
// compiler errors (advice per code, nearest valid names, a rewrite
// instruction) and the warning block for the static checks' warnings.
//
//   _compiler_feedback_block(ix, hard_diags)   // "Your code fails STRUCTURAL ..."
//   _compiler_warning_block(ix, warning_diags) // "Static verifier warnings ..."
//
// Lines are joined by "\n" without a trailing line feed. Pure over the
// read-only index; safe from any thread.
#pragma once

#include "serve/compiler/toolchain.h"
#include "serve/index/index.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::compiler_check {

using serve::verify::Index;

// Diagnostic code -> one-line advice.
extern const std::array<std::pair<std::string_view, std::string_view>, 10> _CS_ADVICE;

// The advice for `code`, or nullopt.
std::optional<std::string_view> advice_for(std::string_view code);

// `compiled_against` names the reference assemblies of the compile
// (Toolchain::compiled_against); empty names them in general.
std::string _compiler_feedback_block(const Index& ix, const std::vector<Diagnostic>& cs_diags,
                                     std::string_view compiled_against = {});
std::string _compiler_warning_block(const Index& ix, const std::vector<Diagnostic>& warning_diags);

}  // namespace serve::compiler_check
