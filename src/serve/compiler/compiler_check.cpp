/*
 * Gathers the findings on one script into a single result and later renders such a result as
 * feedback text. check_code_compiler answers from the optional cache or goes to check_uncached,
 * where one parse feeds the shape check, the sandbox checks, the warnings and the translation; the
 * compile comes last because it needs the translated C#. The stages append to one diagnostics list
 * in that order. compiler_feedback_text then sorts the list into blocks by code and severity, so a
 * new kind of diagnostic must fit one of its branches to be seen.
 */
#include "serve/compiler/compiler_check.h"

#include "serve/compiler/feedback.h"
#include "serve/compiler/sandbox_check.h"
#include "serve/compiler/sandbox_constructs.h"
#include "serve/compiler/script_shape.h"
#include "serve/compiler/transpiler.h"
#include "serve/compiler/verify_result_cache.h"
#include "serve/python/script_parser.h"

#include <variant>

namespace serve::compiler_check {

namespace {

// A missing key, a value that is no string and a record that is no object all give "", so callers
// can compare the answer directly without a JSON type error.
std::string field_text(const Diagnostic& d, const char* key) {
  if (!d.is_object()) return {};
  auto found = d.find(key);
  return found != d.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void append(std::vector<Diagnostic>& to, std::vector<Diagnostic> from) {
  for (Diagnostic& d : from) to.push_back(std::move(d));
}

// "line" is written even when the gap has none, as null, so readers find the same keys in each of
// these warnings.
Diagnostic transpile_skipped(const TranslationGap& gap, const std::string& message) {
  Diagnostic d;
  d["code"] = TRANSPILE_SKIPPED;
  d["severity"] = "warning";
  d["message"] = message;
  d["construct"] = gap.construct;
  d["line"] = gap.line ? Diagnostic(*gap.line) : Diagnostic(nullptr);
  return d;
}

std::string at_line(const TranslationGap& gap) {
  return gap.line ? " (line " + std::to_string(*gap.line) + ")" : std::string();
}

// Verification fails open on a construct the translation does not cover;
// this says so, and where.
Diagnostic transpile_skipped_warning(const TranslationGap& gap) {
  return transpile_skipped(gap, "the translation to C# does not cover " + gap.construct + at_line(gap) +
                                    ", so the C# compiler did not check this script; only the static checks ran");
}

// A part of a translated script that the C# leaves out.
Diagnostic left_out_warning(const TranslationGap& gap) {
  return transpile_skipped(gap, "the translation to C# leaves out " + gap.construct + at_line(gap) +
                                    ", which the C# compiler cannot check; it checked the rest of the script");
}

// The result is filled step by step so that an early return hands back what is known so far:
// without C# `transpiled` stays false, and without a compiler the C# is kept but
// `compiled_against` stays empty.
CodeVerification check_uncached(const Index& ix, std::string_view code, const VerifierServices& services) {
  CodeVerification result;
  // One parse for all the checks: a large script's parse holds the
  // interpreter lock, which every other check waits for.
  const serve::python::ParseResult parsed = serve::python::parse_script(code);
  // The other checks read the syntax tree and would pass a script that cannot run.
  if (auto shape = serve::script_shape::check_script_shape(parsed)) {
    result.diagnostics.push_back(std::move(*shape));
    return result;
  }
  // std::get throws if the parse result holds something other than a tree, so this relies on the
  // shape check above having returned for a script that does not parse.
  const auto& tree = std::get<serve::python::SyntaxTree>(parsed);
  append(result.diagnostics, serve::sandbox_check::check_sandbox_builtins(tree));
  append(result.diagnostics, serve::sandbox_constructs::check_sandbox_constructs(tree));
  append(result.diagnostics,
         _check_cast_warnings(ix, tree, services.cast_qi_verified ? services.cast_qi_verified : default_cast_qi_verified));
  append(result.diagnostics, _check_app_kb_warnings(tree, services.validators));
  Translation translation = translate_script(ix, tree);
  if (translation.gap) result.diagnostics.push_back(transpile_skipped_warning(*translation.gap));
  for (const TranslationGap& gap : translation.left_out) result.diagnostics.push_back(left_out_warning(gap));
  // A gap that stopped the translation leaves this empty and ends the check below; parts merely
  // left out do not, and the rest is still compiled.
  result.csharp = std::move(translation.csharp);
  if (!result.csharp) return result;
  result.transpiled = true;
  const Toolchain& toolchain = services.toolchain ? *services.toolchain : process_toolchain();
  if (!toolchain.compiler_available().available) return result;
  try {
    // Recorded before the compile so the feedback can name the references. Only
    // ReferenceAssemblyFault is caught here; any other exception, a time-out for instance, goes to
    // the caller and no result is returned.
    result.compiled_against = toolchain.compiled_against();
    append(result.diagnostics, toolchain.compile_csharp(*result.csharp));
  } catch (const ReferenceAssemblyFault& fault) {
    // The installation's fault: fails open like a missing compiler.
    result.compiled_against.clear();
    // The findings of the static checks and the C# stay in the result; only the compile's share is
    // missing.
    result.compiler_unavailable = fault.what();
  }
  return result;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned here. "diagnostics" starts
// as an array so that a script without findings gives [] and not null.
nlohmann::ordered_json CodeVerification::to_json() const {
  nlohmann::ordered_json out;
  out["transpiled"] = transpiled;
  out["csharp"] = csharp ? nlohmann::ordered_json(*csharp) : nlohmann::ordered_json(nullptr);
  out["diagnostics"] = nlohmann::ordered_json::array();
  for (const Diagnostic& d : diagnostics) out["diagnostics"].push_back(d);
  return out;
}

// The key is made of the script, the index generation and the digest of the references, so a
// change in one of them leads to a new check. Two threads that miss on the same key both run the
// check. When the check throws, nothing is stored and the next call tries again.
CodeVerification check_code_compiler(const Index& ix, std::string_view code, const VerifierServices& services) {
  if (!services.cache) return check_uncached(ix, code, services);
  const Toolchain& toolchain = services.toolchain ? *services.toolchain : process_toolchain();
  const std::string key = VerifyResultCache::key(code, ix.generation(), toolchain.reference_digest());
  if (auto hit = services.cache->find(key)) return *hit;
  auto result = std::make_shared<const CodeVerification>(check_uncached(ix, code, services));
  services.cache->store(key, result);
  return *result;
}

std::optional<std::string> compiler_feedback_text(const Index& ix, const std::vector<Diagnostic>& diagnostics,
                                                  std::string_view compiled_against) {
  if (diagnostics.empty()) return std::nullopt;
  // A script that cannot run gets this block alone; advice on anything else would distract from
  // it.
  if (auto block = serve::script_shape::script_shape_feedback_text(diagnostics)) return block;
  std::vector<Diagnostic> sandbox, constructs, hard, warnings;
  for (const Diagnostic& d : diagnostics) {
    // The code is looked at before the severity, so sandbox findings reach their own blocks
    // whatever severity they carry.
    if (field_text(d, "code") == "SANDBOX_BUILTIN") {
      sandbox.push_back(d);
      continue;
    }
    if (serve::sandbox_constructs::is_construct_code(field_text(d, "code"))) {
      constructs.push_back(d);
      continue;
    }
    // A record without the field counts as a hard error. One with another severity, such as
    // "info", or with one that is no text goes into neither list and does not appear in the
    // feedback.
    const bool has_severity = d.is_object() && d.contains("severity");
    const std::string severity = field_text(d, "severity");
    if (!has_severity || severity == "error") {
      hard.push_back(d);
    } else if (severity == "warning") {
      warnings.push_back(d);
    }
  }
  std::vector<std::string> blocks;
  if (!sandbox.empty()) {
    if (auto block = serve::sandbox_check::sandbox_feedback_text(sandbox); block && !block->empty()) {
      blocks.push_back(*block);
    }
  }
  if (auto block = serve::sandbox_constructs::sandbox_constructs_feedback_text(constructs)) blocks.push_back(*block);
  if (!hard.empty()) blocks.push_back(_compiler_feedback_block(ix, hard, compiled_against));
  if (!warnings.empty()) blocks.push_back(_compiler_warning_block(ix, warnings));
  // Blank lines go only between blocks that have text: "A", "" and "B" give "A", one blank line,
  // then "B".
  std::string text;
  for (const std::string& block : blocks) {
    if (block.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += block;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> compiler_feedback_text(const Index& ix, const CodeVerification& result) {
  return compiler_feedback_text(ix, result.diagnostics, result.compiled_against);
}

// The JSON form does not carry `compiled_against`, so the structural block falls back to its
// general wording for the references. A result that is no object, or whose "diagnostics" is no
// array, gives nullopt.
std::optional<std::string> compiler_feedback_text(const Index& ix, const nlohmann::ordered_json& result) {
  std::vector<Diagnostic> diagnostics;
  if (result.is_object()) {
    auto found = result.find("diagnostics");
    if (found != result.end() && found->is_array()) diagnostics.assign(found->begin(), found->end());
  }
  return compiler_feedback_text(ix, diagnostics);
}

}  // namespace serve::compiler_check
