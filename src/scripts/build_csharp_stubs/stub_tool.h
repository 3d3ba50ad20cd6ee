// The stub tool's command line: loads the API index of a knowledge-base
// folder, writes ZurazaApiStubs.cs into the output folder and, with
// --compile, compiles it into ZurazaApiStubs.dll.
//
//   build_csharp_stubs [--kb KB] [--out OUT] [--compile] [--csc CSC]
//
// Exit statuses: 0 done (also when --compile finds no compiler), 1 failure
// (one report on standard error), 2 usage error. Single-threaded; changes
// the process's ZURAZA_KB and installs the service settings for that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace scripts::build_csharp_stubs {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds STUB_COMPILE_TIMEOUT{180};
inline constexpr const char* STUB_SOURCE = "ZurazaApiStubs.cs";
inline constexpr const char* STUB_ASSEMBLY = "ZurazaApiStubs.dll";

// The stub tool's failure: its message goes to standard error, status 1.
class StubToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `explicit_path` when not empty, else csc or mcs on PATH, else a .NET
// Framework compiler; nullopt when none is found.
std::optional<fs::path> find_csc(const std::optional<std::string>& explicit_path);

// A C# source that gives each stub namespace a type no script can name, so
// that `using` lines of the namespaces resolve against the assembly even
// when the index puts no type in one of them.
std::string namespace_anchor_source();

// Compiles `source` (with the namespace anchors) into `assembly`. Throws
// StubToolError with the compiler's output on a non-zero status, on a
// time-out and when the compiler cannot be started.
void compile_stub(const fs::path& compiler, const fs::path& source, const fs::path& assembly);

// Runs the tool over `args` (without the program name).
int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::build_csharp_stubs
