#include "serve/compiler/toolchain.h"

#include "brevane/install/zuraza_install.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/digest.h"
#include "brevane/text/lines.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/compiler/scratch_dir.h"
#include "serve/foundation/config.h"

#include <unistd.h>

#include <system_error>

namespace serve::compiler_check {

namespace {

namespace pm = brevane::process_manager;
using brevane::text::Pattern;

constexpr std::string_view INTEROP_MARKER = _INTEROP_DLLS[0];

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error);
}

const Pattern& error_line_pattern() {
  static const Pattern pattern(R"(error (CS\d+):\s*(.*))");
  return pattern;
}

// 'Name' as the compiler of .NET quotes it, `Name' as mcs does.
const Pattern& identifier_pattern() {
  static const Pattern pattern(R"(['`]([A-Za-z_][A-Za-z0-9_.]*)')");
  return pattern;
}

// A small compile that loads and runs the compiler's common paths.
constexpr std::string_view WARM_UP_SOURCE =
    "public static class BrevaneWarmUp {\n"
    "  public static object Run(object app) { var text = app.ToString(); return text.Length + 1; }\n"
    "}\n";
constexpr std::chrono::seconds WARM_UP_TIMEOUT{60};

// The warm compiler in the runtime folder (beside the running runtime, else
// in the application folder's runtime folder), when the build made one and
// Mono is there to run it.
void warm_compiler_setup(const fs::path& app_dir, ToolchainSetup& setup) {
#ifdef BREVANE_MCS_WRAPPER
  const auto mono = find_on_path({"mono"}, setup.env("PATH").value_or(""));
  if (!mono) return;
  for (const fs::path& folder : {brevane::portable::executable_dir(), app_dir / brevane::portable::RUNTIME_EXE.parent_path()}) {
    const fs::path helper = folder / COMPILE_HELPER_FILE;
    if (!is_file(helper)) continue;
    setup.helper = std::make_shared<CompileHelper>(CompileHelperSetup{{mono->string(), helper.string()}});
    setup.helper_compiler = BREVANE_MCS_WRAPPER;
    return;
  }
#else
  (void)app_dir;
  (void)setup;
#endif
}

}  // namespace

Toolchain::Toolchain(ToolchainSetup setup) : setup_(std::move(setup)) {
  interop_candidates_ = {env("ZURAZA_INTEROP_DIR").value_or(""), (setup_.kb_dir / "interop").string(),
                         setup_.discovered_interop.string()};
  interop_dir_ = interop_candidates_.back();
  for (const std::string& candidate : interop_candidates_) {
    if (!candidate.empty() && is_file(fs::path(candidate) / INTEROP_MARKER)) {
      interop_dir_ = candidate;
      break;
    }
  }
  stub_candidates_ = {env("ZURAZA_STUBS_DIR").value_or(""), (setup_.kb_dir / "stubs").string()};
}

std::optional<std::string> Toolchain::env(const std::string& name) const {
  return setup_.env ? setup_.env(name) : std::nullopt;
}

std::optional<fs::path> Toolchain::csc_path() const {
  if (auto explicit_path = env("ZURAZA_CSC"); explicit_path && entry_exists(*explicit_path)) {
    return fs::path(*explicit_path);
  }
  if (auto found = find_on_path({"csc", "mcs"}, env("PATH").value_or(""))) return found;
  for (std::string_view candidate : _CSC_CANDIDATES) {
    if (entry_exists(fs::path(candidate))) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> Toolchain::stubs_dir() const {
  for (const std::string& candidate : stub_candidates_) {
    if (!candidate.empty() && is_file(fs::path(candidate) / STUB_ASSEMBLY)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::string Toolchain::compiler_backend() const {
  auto requested = env("ZURAZA_VERIFY_BACKEND");
  if (!requested || requested->empty()) requested = env("LLM_VERIFIER_BACKEND");
  std::string value = (requested && !requested->empty()) ? brevane::text::lower(brevane::text::strip(*requested)) : "auto";
  if (value == "interop" || value == "stubs" || value == "graph") return value;
  if (is_file(interop_dir_ / INTEROP_MARKER)) return "interop";
  if (stubs_dir()) return "stubs";
  return "graph";
}

nlohmann::ordered_json Toolchain::interop_status() const {
  nlohmann::ordered_json status;
  status["interop_dir"] = interop_dir_.string();
  status["interop_found"] = is_file(interop_dir_ / INTEROP_MARKER);
  status["candidates"] = nlohmann::ordered_json::array();
  for (const std::string& candidate : interop_candidates_) {
    if (!candidate.empty()) status["candidates"].push_back(candidate);
  }
  status["zuraza_interop_dir_env"] = env("ZURAZA_INTEROP_DIR").value_or("");
  return status;
}

Availability Toolchain::files_available() const {
  if (!csc_path()) return {false, "csc/mcs/Roslyn not found"};
  const std::string backend = compiler_backend();
  if (backend == "graph") return {false, "no compiler reference assembly (Interop.* or ZurazaApiStubs.dll)"};
  if (backend == "stubs") {
    auto dir = stubs_dir();
    if (!dir) return {false, "ZurazaApiStubs.dll not found; run " + setup_.stub_tool_command};
    return {true, "ok (stubs: " + dir->string() + ")"};
  }
  if (!is_file(interop_dir_ / INTEROP_MARKER)) {
    return {false, "Interop.ZurazaAPI7.dll not found in " + interop_dir_.string()};
  }
  return {true, "ok (interop: " + interop_dir_.string() + ")"};
}

Availability Toolchain::compiler_available() const {
  Availability found = files_available();
  if (!found.available) return found;
  std::string digest, reason;
  {
    std::lock_guard lock(fault_->mutex);
    digest = fault_->digest;
    reason = fault_->reason;
  }
  if (!digest.empty() && digest == reference_digest()) return {false, std::move(reason)};
  return found;
}

bool Toolchain::is_reference_fault(std::string_view code) { return code == "CS0006" || code == "CS0009"; }

void Toolchain::check_references(const std::vector<Diagnostic>& diagnostics, const std::string& digest) const {
  for (const Diagnostic& d : diagnostics) {
    const std::string code = d.value("code", "");
    if (!is_reference_fault(code)) continue;
    const std::string remedy = compiler_backend() == "stubs"
                                   ? "rebuild it: run " + setup_.stub_tool_command
                                   : "point ZURAZA_INTEROP_DIR at intact ZURAZA interop assemblies";
    std::string reason = "reference assembly unusable (" + code + ": " + d.value("message", "") + "); " + remedy;
    {
      std::lock_guard lock(fault_->mutex);
      fault_->digest = digest;
      fault_->reason = reason;
    }
    throw ReferenceAssemblyFault(reason);
  }
}

std::string Toolchain::compiled_against() const {
  const std::string backend = compiler_backend();
  if (backend == "interop") return std::string(INTEROP_MARKER);
  if (backend != "stubs") return {};
  const auto dir = stubs_dir();
  return dir ? std::string(STUB_ASSEMBLY) + ", the stubs generated from it, in " + dir->string() : std::string();
}

std::vector<std::string> Toolchain::reference_arguments() const {
  std::vector<std::string> references;
  if (compiler_backend() == "stubs") {
    if (auto dir = stubs_dir()) references.push_back("/reference:" + (*dir / STUB_ASSEMBLY).string());
    return references;
  }
  for (std::string_view name : _INTEROP_DLLS) {
    const fs::path dll = interop_dir_ / name;
    if (is_file(dll)) references.push_back("/reference:" + dll.string());
  }
  return references;
}

std::string Toolchain::reference_digest() const {
  std::string text = csc_path().value_or("").string() + "\n" + compiler_backend() + "\n";
  for (const std::string& argument : reference_arguments()) {
    const fs::path file = argument.substr(argument.find(':') + 1);
    text += argument + "\n" + digests_->sha256(file).value_or("-") + "\n";
  }
  return brevane::text::sha256_hex(text);
}

std::vector<Diagnostic> Toolchain::compile_csharp(std::string_view csharp, std::chrono::milliseconds timeout) const {
  const auto compiler = csc_path();
  if (!compiler) return {};
  ScratchDir scratch("brevane-csc-");
  const fs::path source = scratch.path() / "probe.cs";
  write_text_file(source, csharp);

  std::vector<std::string> arguments = {"/nologo", "/preferreduilang:en-US", "/target:library",
                                        "/out:" + (scratch.path() / "probe.dll").string()};
  for (std::string& reference : reference_arguments()) arguments.push_back(std::move(reference));
  arguments.push_back(source.string());

  const std::string digest = reference_digest();
  const CompilerRun done = run_compiler(*compiler, arguments, timeout);
  auto diagnostics = parse_compiler_errors(done.output);
  check_references(diagnostics, digest);
  if (done.returncode != 0 && diagnostics.empty()) {
    throw CompilerRunError("the C# compiler ended with status " + std::to_string(done.returncode) +
                           " without reporting an error");
  }
  return diagnostics;
}

bool Toolchain::helper_stands_for(const fs::path& compiler) const {
  std::error_code error;
  return setup_.helper && setup_.helper->usable() && !setup_.helper_compiler.empty() &&
         fs::equivalent(compiler, setup_.helper_compiler, error);
}

std::string Toolchain::checks_through() const {
  if (!compiler_available().available) return CHECKS_NOT_COMPILED;
  return helper_stands_for(*csc_path()) ? CHECKS_BY_WARM_COMPILER : CHECKS_BY_COMPILER_PROCESS;
}

void Toolchain::warm_up() const {
  if (!compiler_available().available) return;
  try {
    compile_csharp(WARM_UP_SOURCE, WARM_UP_TIMEOUT);
  } catch (const std::exception&) {
    // A reference fault is remembered for compiler_available; otherwise the
    // first check starts the helper again, or compiles without it.
  }
}

CompilerRun Toolchain::run_compiler(const fs::path& compiler, const std::vector<std::string>& arguments,
                                    std::chrono::milliseconds timeout) const {
  std::vector<std::string> cmd = {compiler.string()};
  cmd.insert(cmd.end(), arguments.begin(), arguments.end());
  if (helper_stands_for(compiler)) {
    try {
      if (auto run = setup_.helper->compile(arguments, reference_digest(), timeout)) return std::move(*run);
    } catch (const pm::TimeoutExpired& expired) {
      // Named as the compiler's own time-out, which it stands for.
      throw pm::TimeoutExpired(cmd, expired.timeout(), expired.stdout_text(), expired.stderr_text());
    }
  }
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = timeout;
  const pm::CompletedProcess done = pm::run_hidden(cmd, options);
  return {done.returncode, done.stdout_text + "\n" + done.stderr_text};
}

const Toolchain& process_toolchain() {
  static const Toolchain toolchain([] {
    const auto& settings = serve::config::settings();
    ToolchainSetup setup;
    setup.env = brevane::runtime::process_env;
    setup.kb_dir = settings.KB_DIR;
    setup.discovered_interop = brevane::zuraza_install::discover_interop_candidate();
    // As the deployment starts the stub builder: a component of the runtime.
    setup.stub_tool_command =
        (settings.ROOT / brevane::portable::RUNTIME_EXE).string() + " scripts.build_csharp_stubs --compile";
    warm_compiler_setup(settings.ROOT, setup);
    return setup;
  }());
  return toolchain;
}

std::optional<fs::path> csc_path() { return process_toolchain().csc_path(); }
std::optional<fs::path> _stubs_dir() { return process_toolchain().stubs_dir(); }
std::string _compiler_backend() { return process_toolchain().compiler_backend(); }
std::string compiler_backend_name() { return process_toolchain().compiler_backend(); }
nlohmann::ordered_json interop_status() { return process_toolchain().interop_status(); }
Availability compiler_available() { return process_toolchain().compiler_available(); }
std::string compiler_checks_through() { return process_toolchain().checks_through(); }
std::vector<Diagnostic> compile_csharp(std::string_view csharp) { return process_toolchain().compile_csharp(csharp); }

std::optional<fs::path> find_on_path(const std::vector<std::string>& names, std::string_view path_var) {
  std::vector<std::string_view> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path_var.find(':', start);
    dirs.push_back(path_var.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& name : names) {
    for (std::string_view dir : dirs) {
      const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
        return dir.empty() ? fs::absolute(candidate) : candidate;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> quoted_identifiers(std::string_view line) {
  std::vector<std::string> idents;
  for (const auto& match : identifier_pattern().find_matches(line)) idents.emplace_back(match.group(1));
  return idents;
}

std::vector<Diagnostic> parse_compiler_errors(std::string_view output) {
  std::vector<Diagnostic> diagnostics;
  for (std::string_view line : brevane::text::split_universal_lines(output)) {
    auto match = error_line_pattern().search(line);
    if (!match) continue;
    Diagnostic d;
    d["code"] = std::string(match->group(1));
    d["message"] = brevane::text::strip(match->group(2));
    d["idents"] = quoted_identifiers(line);
    d["severity"] = "error";
    diagnostics.push_back(std::move(d));
  }
  return diagnostics;
}

}  // namespace serve::compiler_check
