// The warm C# compiler: a long-lived helper process of our own
// (csharp/compile_helper.cs, run by Mono) that keeps Mono's compiler loaded
// and compiles one request at a time, so a check does not pay the start of a
// fresh compiler process.
//
//   CompileHelper helper({.command = {"/usr/bin/mono", "/app/csharp_compile_helper.exe"}});
//   if (auto run = helper.compile({"/nologo", "/target:library", "probe.cs"}, token, 90s)) ...
//   else ...  // run one compiler process instead
//
// The helper starts on the first compile and again after it died (a helper
// that had answered before gets the request once more), after
// COMPILES_PER_HELPER compiles or once its resident memory passed
// HELPER_RESIDENT_BYTES, and whenever the caller's reference token changes. In between it keeps the reference assemblies it has read, the
// compiler's types made of them and the namespaces they fill (and reads one
// again whose size or modification time changed), so a compile against a
// large stub assembly costs no more than one against a small one.
// After HELPER_START_FAILURES starts in a row that fail to answer it is not
// tried again.
//
// Thread-safe: compiles are serialised; a caller that cannot have the helper
// within its setup's wait (or its time-out, when shorter) gets nullopt.
#pragma once

#include "brevane/process/child.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace serve::compiler_check {

// A compiler's exit status and everything it printed.
struct CompilerRun {
  int returncode = 0;
  std::string output;
};

// A helper is restarted after this many compiles: the loaded compiler keeps
// every assembly it emitted, so memory would grow without bound.
inline constexpr std::size_t COMPILES_PER_HELPER = 400;
// ... or sooner once it holds this much: the compiles of large scripts leave
// megabytes each. About three times what a fresh helper holds.
inline constexpr std::size_t HELPER_RESIDENT_BYTES = 320u << 20;
// How long a compile waits for the helper to finish another one before it
// is left to a compiler process: a small check must not queue behind the
// compile of a large script, and a compiler process costs well under a second.
inline constexpr std::chrono::milliseconds HELPER_WAIT{200};
// Starts in a row that die before answering, after which the helper is given up.
inline constexpr int HELPER_START_FAILURES = 3;
// The helper's assembly, built with the project into the runtime folder,
// beside the runtime executable.
inline constexpr const char* COMPILE_HELPER_FILE = "csharp_compile_helper.exe";

struct CompileHelperSetup {
  std::vector<std::string> command;  // the helper's command line
  // How long a compile waits for the helper to finish another one.
  std::chrono::milliseconds wait = HELPER_WAIT;
  // Resident memory past which the helper is restarted after a compile.
  std::size_t max_resident_bytes = HELPER_RESIDENT_BYTES;
};

class CompileHelper {
 public:
  explicit CompileHelper(CompileHelperSetup setup);
  CompileHelper(const CompileHelper&) = delete;
  CompileHelper& operator=(const CompileHelper&) = delete;

  // The helper's answer to the compiler arguments `arguments` (without the
  // program). nullopt when there is no answer to be had: the helper cannot
  // start, died or garbled its answer (then it is restarted next time), was
  // given up, is busy beyond the setup's wait (or `timeout`), or an argument holds a line break;
  // also for a `timeout` of zero or less.
  // Throws brevane::process_manager::TimeoutExpired when the compile takes
  // longer than `timeout`; the helper is killed.
  std::optional<CompilerRun> compile(const std::vector<std::string>& arguments, const std::string& reference_token,
                                     std::chrono::milliseconds timeout);

  // Whether a helper process is running now (for tests and status).
  bool running();
  // False once the helper was given up (or it has no command): every
  // compile then goes to the caller's fallback.
  bool usable() const { return !setup_.command.empty() && failed_starts_ < HELPER_START_FAILURES; }

 private:
  bool ensure_started(const std::string& reference_token);
  // One request and its answer by `deadline`; `timeout` names the limit in the time-out error.
  std::optional<CompilerRun> exchange(const std::vector<std::string>& arguments,
                                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout);
  void stop();

  CompileHelperSetup setup_;
  std::timed_mutex busy_;
  std::optional<brevane::process_manager::Child> child_;
  std::string reference_token_;
  std::size_t compiles_ = 0;
  std::atomic<int> failed_starts_ = 0;
};

}  // namespace serve::compiler_check
