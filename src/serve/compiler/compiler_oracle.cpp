/*
 * Compiles one generated C# source with probes for the paths that have no cached verdict, and
 * reads the verdicts back from the line numbers of the compiler's errors.
 * CompilerOracle::check_paths goes through availability, cache, source and compile, then gives
 * each error to the probe whose line range covers it. A run that cannot be read this way makes its
 * paths "unavailable" instead of invalid, and such answers are not cached, so a later call tries
 * again. Compiler prefix and availability are kept for the oracle's life, so it does not notice a
 * compiler that appears later.
 */
#include "serve/compiler/compiler_oracle.h"

#include "brevane/process/process_manager.h"
#include "brevane/text/number.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/compiler/scratch_dir.h"

#include <cmath>
#include <set>
#include <system_error>

namespace serve::compiler_oracle {

namespace {

namespace pm = brevane::process_manager;
using brevane::text::Pattern;

// For "probe.cs(12,5): error CS1061: text" the groups are 12, CS1061 and the text. Warnings do not
// match because the word "error" is required. The static is built once, on first use, also when
// threads race for it.
const Pattern& diag_line_pattern() {
  static const Pattern pattern(R"(\((\d+)\s*,\s*\d+\)\s*:\s*error\s+(CS\d+):\s*(.*))");
  return pattern;
}

// An empty lookup function counts as a variable that is not set, instead of being called.
std::optional<std::string> lookup(const brevane::runtime::EnvLookup& env, const std::string& name) {
  return env ? env(name) : std::nullopt;
}

// The middle field, the verdict, stays nullopt, so a caller can tell "not known" from both true
// and false.
OracleResult unavailable(std::vector<std::string> diagnostics = {}) {
  return {"unavailable", std::nullopt, std::move(diagnostics)};
}

// "Kind: message" for a failure of the compiler step.
std::string describe_failure(const std::exception& error) {
  if (dynamic_cast<const pm::TimeoutExpired*>(&error)) return std::string("TimeoutExpired: ") + error.what();
  if (dynamic_cast<const std::system_error*>(&error)) return std::string("OSError: ") + error.what();
  return std::string("CompilerError: ") + error.what();
}

}  // namespace

// Blanks around the value and its case do not matter, so " Off " switches the rerank off. An empty
// or unknown value leaves it on, like an unset one.
bool compiler_rerank_enabled(const brevane::runtime::EnvLookup& env) {
  const std::string value = brevane::text::lower(brevane::text::strip(lookup(env, "ZURAZA_COMPILER_RERANK").value_or("1")));
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

// A number below 1 is raised to 1, so "0" and "-3" both give 1. Text that is no number gives
// `default_top` unchanged.
std::int64_t compiler_rerank_top(std::int64_t default_top, const brevane::runtime::EnvLookup& env) {
  const std::string text = lookup(env, "ZURAZA_COMPILER_RERANK_TOP").value_or(std::to_string(default_top));
  const auto parsed = brevane::text::parse_int(text);
  if (!parsed) return default_top;
  return std::max<std::int64_t>(1, *parsed);
}

// Cuts at either line-break character, so a CR LF pair yields an extra empty line, which matches
// nothing. The loop also runs for `start` equal to the size, which covers empty output and output
// ending in a line break; the missing next break then ends it.
std::vector<std::pair<int, std::string>> parse_positioned_errors(std::string_view output) {
  std::vector<std::pair<int, std::string>> errors;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    const std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto match = diag_line_pattern().search(line)) {
      const auto number = brevane::text::parse_int(match->group(1));
      // A line number too large for int is dropped before the cast, which could otherwise turn it
      // into a wrong line.
      if (number && *number <= std::numeric_limits<int>::max()) {
        errors.emplace_back(static_cast<int>(*number),
                            brevane::text::strip(std::string(match->group(2)) + ": " + std::string(match->group(3))));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return errors;
}

CompilerOracle::CompilerOracle(const Toolchain& toolchain, OracleCache& cache, brevane::runtime::EnvLookup env)
    : toolchain_(toolchain), cache_(cache), env_(std::move(env)) {}

// Without a compiler the prefix stays empty, which callers take as the sign. If the lambda throws,
// the next call runs it again; assigning the whole vector first keeps references from being added
// twice.
const std::vector<std::string>& CompilerOracle::_compiler_prefix() {
  std::call_once(prefix_once_, [this] {
    const auto compiler = toolchain_.csc_path();
    if (!compiler) return;
    // The language option keeps the messages in English, which diag_line_pattern depends on for
    // the word "error".
    prefix_ = {compiler->string(), "/nologo", "/preferreduilang:en-US", "/target:library"};
    for (std::string& reference : toolchain_.reference_arguments()) prefix_.push_back(std::move(reference));
  });
  return prefix_;
}

const Availability& CompilerOracle::_compiler_available_cached() {
  std::call_once(available_once_, [this] { available_ = toolchain_.compiler_available(); });
  return available_;
}

CompileOutcome CompilerOracle::_compile_source(std::string_view csharp, std::chrono::milliseconds timeout) {
  const auto& prefix = _compiler_prefix();
  // The default outcome is a failure without errors, which check_paths turns into "unavailable".
  if (prefix.empty()) return {};
  // Must stay in scope until the compiler has ended, since both the source and the output lie in
  // this folder.
  serve::compiler_check::ScratchDir scratch("brevane-oracle-");
  const auto source = scratch.path() / "probe.cs";
  serve::compiler_check::write_text_file(source, csharp);
  // The first element of the prefix is the program itself, which run_compiler takes separately.
  std::vector<std::string> arguments(prefix.begin() + 1, prefix.end());
  arguments.push_back("/out:" + (scratch.path() / "probe.dll").string());
  arguments.push_back(source.string());
  const auto done = toolchain_.run_compiler(prefix.front(), arguments, timeout);
  return {done.returncode == 0, done.returncode, parse_positioned_errors(done.output)};
}

std::chrono::milliseconds CompilerOracle::timeout() const {
  const double seconds = _safe_float(lookup(env_, "ZURAZA_COMPILER_RERANK_TIMEOUT").value_or("5.0"),
                                     DEFAULT_RERANK_TIMEOUT_S);
  // A day stands for "no limit" (an infinite value); NaN and negative values
  // give an immediate time-out, which answers "unavailable".
  constexpr double MAX_SECONDS = 86400.0;
  if (std::isnan(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
  // The cap is applied before the conversion, as an infinite value does not fit an integer: 5.0
  // gives 5000 ms, infinity gives 86400000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, MAX_SECONDS) * 1000.0));
}

OracleResults CompilerOracle::check_paths(const Index& ix, const std::vector<Path>& paths, std::string_view start) {
  OracleResults results;
  if (paths.empty()) return results;
  if (!_compiler_available_cached().available) {
    for (const Path& path : paths) results[path_signature(path)] = unavailable();
    return results;
  }

  const auto cached = cache_.load();
  std::vector<Path> missing;
  // Keeps the cache key of each missing signature, so that a verdict is stored under the same key
  // it was looked up with.
  std::map<std::string, std::string> key_of;
  for (const Path& path : paths) {
    const std::string signature = path_signature(path);
    const std::string key = cache_.key(signature);
    if (auto hit = cached->find(key); hit != cached->end()) {
      results[signature] = hit->second;
    } else {
      missing.push_back(path);
      key_of[signature] = key;
    }
  }
  if (missing.empty()) return results;

  const auto limit = timeout();
  const ProbeSource probe_source = _source_for(ix, missing, start);
  CompileOutcome outcome;
  try {
    outcome = _compile_source(probe_source.source, limit);
  } catch (const std::exception& error) {
    for (const _Probe& probe : probe_source.probes) results[probe.signature] = unavailable({describe_failure(error)});
    return results;
  }

  auto belongs_to_probe = [&](int line) {
    for (const _Probe& probe : probe_source.probes) {
      if (probe.start_line <= line && line <= probe.end_line) return true;
    }
    return false;
  };
  std::vector<std::string> global;
  for (const auto& [line, text] : outcome.errors) {
    if (!belongs_to_probe(line)) global.push_back(text);
  }
  // A failed run whose errors cannot be placed in a probe (or that printed no
  // positioned error at all) says nothing about the paths.
  if (!outcome.success && (!global.empty() || outcome.errors.empty())) {
    // Gives the reader a reason when the run failed without any error line that could be parsed.
    if (global.empty()) {
      global.push_back("CompilerRunError: the C# compiler ended with status " + std::to_string(outcome.returncode) +
                       " without an error line carrying a position");
    }
    for (const _Probe& probe : probe_source.probes) results[probe.signature] = unavailable(global);
    return results;
  }

  std::vector<CacheRow> rows;
  for (const _Probe& probe : probe_source.probes) {
    std::vector<std::string> own;
    for (const auto& [line, text] : outcome.errors) {
      if (probe.start_line <= line && line <= probe.end_line) own.push_back(text);
    }
    // In a failed run that gets this far, all errors lie inside probes, so a probe without errors
    // of its own is valid although the compile failed. The flag is computed before `own` is moved
    // into the result.
    const bool valid = outcome.success || own.empty();
    OracleResult result{valid ? "valid" : "invalid", valid, std::move(own)};
    // Copied into the rows first, because the next line moves the result away.
    rows.emplace_back(key_of[probe.signature], result);
    results[probe.signature] = std::move(result);
  }
  cache_.append(rows);
  return results;
}

CompilerOracle& process_oracle() {
  static CompilerOracle oracle(serve::compiler_check::process_toolchain(), process_oracle_cache());
  return oracle;
}

OracleResults check_paths(const Index& ix, const std::vector<Path>& paths, std::string_view start) {
  return process_oracle().check_paths(ix, paths, start);
}

}  // namespace serve::compiler_oracle
