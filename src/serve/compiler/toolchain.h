// The C# compiler side of code verification: finding a compiler, choosing
// the reference assemblies (the verifier backend), telling whether a compile
// is possible and why not, and compiling one C# source into error
// diagnostics.
//
//   const auto& tc = process_toolchain();
//   if (tc.compiler_available().available) diags = tc.compile_csharp(source);
//
// Backends: "interop" (the ZURAZA interop assemblies of the interop folder),
// "stubs" (ZurazaApiStubs.dll of the stub folder) and "graph" (no compile).
// The interop and stub folder candidates are fixed when a Toolchain is made;
// the backend setting (ZURAZA_VERIFY_BACKEND, else LLM_VERIFIER_BACKEND),
// ZURAZA_CSC, PATH and every file test are read again on each call.
//
// A compile whose errors are about the reference assemblies themselves
// (unreadable metadata, a missing file) is the installation's fault: the
// compile throws ReferenceAssemblyFault and the compiler counts as
// unavailable until those assemblies change.
//
// Thread safety: a Toolchain is immutable after construction (its warm
// compiler, its memo of file digests and its memo of a reference fault lock
// themselves); any number of threads may use it, each compile in its own
// temporary folder.
#pragma once

#include "brevane/runtime/environment.h"
#include "serve/compiler/compile_helper.h"
#include "serve/compiler/file_digests.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace serve::compiler_check {

namespace fs = std::filesystem;

// One finding of code verification, keys in its producer's order.
using Diagnostic = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 7> _INTEROP_DLLS = {
    "Interop.ZurazaAPI7.dll",         "Interop.Zuraza6API5.dll",       "Interop.Zuraza6Constants.dll",
    "Interop.Zuraza6Constants3D.dll", "Interop.Zuraza6API2D5COM.dll", "Interop.Zuraza6API3D5COM.dll",
    "Interop.stdole.dll"};
// The .NET Framework compilers of a Windows machine, 64-bit first.
inline constexpr std::array<std::string_view, 2> _CSC_CANDIDATES = {
    R"(C:\Windows\Microsoft.NET\Framework64\v4.0.30319\csc.exe)",
    R"(C:\Windows\Microsoft.NET\Framework\v4.0.30319\csc.exe)"};
inline constexpr std::string_view STUB_ASSEMBLY = "ZurazaApiStubs.dll";
// A compile that runs longer is killed.
inline constexpr std::chrono::seconds COMPILE_TIMEOUT{90};
// How code checks reach the C# compiler: through the warm compiler, through
// one compiler process per check, or not at all (no compiler available).
inline constexpr const char* CHECKS_BY_WARM_COMPILER = "warm_compiler";
inline constexpr const char* CHECKS_BY_COMPILER_PROCESS = "process_per_check";
inline constexpr const char* CHECKS_NOT_COMPILED = "none";

struct Availability {
  bool available = false;
  std::string reason;
};

// The compiler ended with a non-zero status without printing a single error
// line, so its output cannot tell whether the source is valid.
class CompilerRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compiler could not use a reference assembly (unreadable metadata, a
// missing file): a fault of the installation, not of the compiled source.
// The message is the availability reason that compiler_available reports
// from then on, until the reference assemblies change.
class ReferenceAssemblyFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is fixed when the toolchain is made.
struct ToolchainSetup {
  // Read for ZURAZA_INTEROP_DIR and ZURAZA_STUBS_DIR at construction, and for
  // the backend settings, ZURAZA_CSC and PATH on every call.
  brevane::runtime::EnvLookup env;
  fs::path kb_dir;              // KB_DIR: its "interop" and "stubs" folders are candidates
  fs::path discovered_interop;  // the Client folder under the ZURAZA-3D installation
  // The command that builds and compiles the stub assembly, for the reason
  // text when it is missing.
  std::string stub_tool_command;
  // The warm compiler, used whenever the chosen compiler is `helper_compiler`
  // (the very mcs the helper loads); null: one compiler process per compile.
  std::shared_ptr<CompileHelper> helper;
  fs::path helper_compiler;
};

class Toolchain {
 public:
  explicit Toolchain(ToolchainSetup setup);

  // Compiler error codes about the reference assemblies themselves: CS0006
  // (metadata file not found), CS0009 (no valid metadata).
  static bool is_reference_fault(std::string_view code);

  // _INTEROP_CANDIDATES: ZURAZA_INTEROP_DIR ("" when unset), KB_DIR/interop,
  // the discovered folder.
  const std::vector<std::string>& interop_candidates() const { return interop_candidates_; }
  // _INTEROP_DIR: the first candidate holding Interop.ZurazaAPI7.dll, else
  // the last candidate.
  const fs::path& interop_dir() const { return interop_dir_; }

  // ZURAZA_CSC when it names an existing entry, else csc or mcs on PATH,
  // else a .NET Framework compiler; nullopt when none is found.
  std::optional<fs::path> csc_path() const;
  // The first stub candidate that holds ZurazaApiStubs.dll.
  std::optional<fs::path> stubs_dir() const;
  // The effective backend: "interop", "stubs" or "graph".
  std::string compiler_backend() const;
  // {interop_dir, interop_found, candidates, zuraza_interop_dir_env}.
  nlohmann::ordered_json interop_status() const;
  // False also while the last compile against the present reference
  // assemblies found one of them unusable (ReferenceAssemblyFault).
  Availability compiler_available() const;
  // The reference assemblies of a compile now, in words for the feedback
  // text: "Interop.ZurazaAPI7.dll", or the stub assembly and its folder;
  // empty with nothing to compile against.
  std::string compiled_against() const;
  // The "/reference:" arguments of the effective backend, as they stand now.
  std::vector<std::string> reference_arguments() const;
  // SHA-256 over the compiler's path, the backend and the path and content
  // of every reference assembly, as they stand now.
  std::string reference_digest() const;

  // Compiles `csharp` and returns its error diagnostics in output order
  // (standard output first); empty without a compiler. Throws
  // ReferenceAssemblyFault when the compiler cannot use a reference
  // assembly, brevane::process_manager::TimeoutExpired after `timeout`,
  // std::system_error when the compiler cannot be started or the source
  // cannot be written, CompilerRunError when the compiler failed without an
  // error line. The warm compiler answers when it can; one compiler process
  // otherwise, with the same diagnostics.
  std::vector<Diagnostic> compile_csharp(std::string_view csharp,
                                         std::chrono::milliseconds timeout = COMPILE_TIMEOUT) const;

  // One run of `compiler` with `arguments`: by the warm compiler when it
  // stands in for that compiler and can answer, else as a child process
  // (its standard output, a line break, its standard error). Throws as
  // compile_csharp does for a time-out or a compiler that cannot start.
  CompilerRun run_compiler(const fs::path& compiler, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) const;

  // CHECKS_BY_WARM_COMPILER, CHECKS_BY_COMPILER_PROCESS or
  // CHECKS_NOT_COMPILED, as the settings and files stand now.
  std::string checks_through() const;
  // Makes one small compile against the reference assemblies, so that the
  // first check finds the warm compiler ready and a broken reference
  // assembly shows in compiler_available before any check; blocks for that
  // compile. Nothing when no compile is possible; any other failure is left
  // to the first check.
  void warm_up() const;

 private:
  // compiler_available from the settings and files alone.
  Availability files_available() const;
  bool helper_stands_for(const fs::path& compiler) const;
  std::optional<std::string> env(const std::string& name) const;
  // Records and throws the fault of a compile whose errors are about the references.
  void check_references(const std::vector<Diagnostic>& diagnostics, const std::string& digest) const;

  // The unusable reference state a compile found: its reference digest and the reason.
  struct FaultMemo {
    std::mutex mutex;
    std::string digest;
    std::string reason;
  };

  ToolchainSetup setup_;
  std::shared_ptr<FileDigests> digests_ = std::make_shared<FileDigests>();
  std::shared_ptr<FaultMemo> fault_ = std::make_shared<FaultMemo>();
  std::vector<std::string> interop_candidates_;
  fs::path interop_dir_;
  std::vector<std::string> stub_candidates_;
};

// The process's toolchain, made on first use from the settings (KB_DIR,
// ROOT), the process environment and the installation discovery.
const Toolchain& process_toolchain();

// The same operations on the process's toolchain.
std::optional<fs::path> csc_path();
std::optional<fs::path> _stubs_dir();
std::string _compiler_backend();
std::string compiler_backend_name();
nlohmann::ordered_json interop_status();
Availability compiler_available();
std::string compiler_checks_through();
std::vector<Diagnostic> compile_csharp(std::string_view csharp);

// The path of the first of `names` found as an executable file on `path_var`
// (":"-separated; an empty entry is the working folder).
std::optional<fs::path> find_on_path(const std::vector<std::string>& names, std::string_view path_var);

// Every identifier quoted in `line` as 'Name' or as `Name' (the form mcs
// prints), dots kept, in order, duplicates kept.
std::vector<std::string> quoted_identifiers(std::string_view line);

// The error diagnostics of compiler output: one per line that holds
// "error CS<digits>:", keys code, message, idents, severity.
std::vector<Diagnostic> parse_compiler_errors(std::string_view output);

}  // namespace serve::compiler_check
