// The single entry of structural verification for one agent script: the
// sandbox-builtin check, the sandbox-construct check (refused attributes,
// imports, class definitions: sandbox_constructs.h), the cast and application-constant warnings, the
// translation to C# and, when a compiler and a reference assembly are there,
// the compile; then the agent-facing feedback text.
//
//   auto result = check_code_compiler(ix, code);
//   result.to_json();   // {"transpiled": true, "csharp": "...", "diagnostics": [...]}
//   compiler_feedback_text(ix, result);   // nullopt when there is nothing to say
//
// A script that does not parse or defines no `def run(app):` gives its one
// error diagnostic alone (script_shape.h). Otherwise fails open: a script that
// cannot be translated gives the findings of the checks that could run and a
// TRANSPILE_SKIPPED warning naming the construct, and one that is translated
// but for some parts gives one per part left out; no compiler gives only the
// findings of the checks that could run. A compile that times out or
// cannot start is thrown to the caller (Toolchain::compile_csharp).
// Stateless apart from the optional result cache; may run on several threads
// at once.
#pragma once

#include "serve/compiler/script_warnings.h"
#include "serve/compiler/toolchain.h"
#include "serve/index/index.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::compiler_check {

using serve::verify::Index;
class VerifyResultCache;

// The warning of a script the translation to C# does not cover (so it was
// not compiled), or of a part the translation leaves out (a method of a str
// value, say; the rest was compiled), with `construct` and `line`.
inline constexpr const char* TRANSPILE_SKIPPED = "TRANSPILE_SKIPPED";

// The code-verification result.
struct CodeVerification {
  bool transpiled = false;
  std::optional<std::string> csharp;  // set exactly when transpiled
  std::vector<Diagnostic> diagnostics;
  // What the compile referenced, for the feedback text (Toolchain::compiled_against);
  // empty when nothing was compiled. Not part of the JSON form.
  std::string compiled_against;
  // Set when the compile found a reference assembly unusable: the reason,
  // which compiler_available reports from then on. Not part of the JSON form.
  std::optional<std::string> compiler_unavailable;

  // {"transpiled", "csharp" (null when absent), "diagnostics"}.
  nlohmann::ordered_json to_json() const;
};

// What the driver works with; every member left empty means the process's
// own (toolchain, graph cast bridges, application constants).
struct VerifierServices {
  const Toolchain* toolchain = nullptr;
  CastBridgeCheck cast_qi_verified;
  ValidatorSource validators;
  // Answers of earlier identical checks (verify_result_cache.h); null: none.
  // Only for the process's own bridges and validators, which the key does
  // not cover.
  VerifyResultCache* cache = nullptr;
};

CodeVerification check_code_compiler(const Index& ix, std::string_view code, const VerifierServices& services = {});

// The script-shape block alone when the script cannot run; else the sandbox
// block, the sandbox-construct block, the structural block and the warning block of the diagnostics,
// joined by a blank line; nullopt when all are empty.
// `compiled_against` as _compiler_feedback_block takes it.
std::optional<std::string> compiler_feedback_text(const Index& ix, const std::vector<Diagnostic>& diagnostics,
                                                  std::string_view compiled_against = {});
std::optional<std::string> compiler_feedback_text(const Index& ix, const CodeVerification& result);
// For a result in its JSON form: a missing or null "diagnostics" counts as none.
std::optional<std::string> compiler_feedback_text(const Index& ix, const nlohmann::ordered_json& result);

}  // namespace serve::compiler_check
