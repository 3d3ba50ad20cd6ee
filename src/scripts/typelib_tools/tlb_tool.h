// What the two type-library tools (coclass groups, installed-build surface)
// share: their options and defaults, the walk over the listed libraries of
// a Bin folder, file digests, manifest time stamps and path texts, and the
// writing of their two output files.
//
//   TlbToolSetup setup{"extract_tlb_relations", DESCRIPTION, "KB dir to write graph/cast_groups.jsonl into"};
//   return run_tlb_tool(setup, args, out, err, [&](const TlbRun& run) { ... });
//
// A run whose listed libraries are all missing (a wrong --bin, nothing
// installed) writes nothing and fails, so a knowledge base is never emptied
// by mistake; outputs replace the old files only once complete.
// Single-threaded.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts::typelib_tools {

namespace fs = std::filesystem;

inline const std::vector<std::string> DEFAULT_TLBS = {"kAPI7.tlb",      "kAPI5.tlb",       "kAPI2D5COM.tlb",
                                                      "kAPI3D5COM.tlb", "ksConstants.tlb", "ksConstants3D.tlb"};
// Block size in which a library is read for its digest.
inline constexpr std::size_t DIGEST_BLOCK = 65536;

// A failure the tool words itself; its message goes to standard error as
// it is, and the status is 1.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlbToolSetup {
  std::string prog;
  std::string description;
  std::string kb_help;
};

// One library named in --tlbs.
struct ListedLibrary {
  std::string file;  // as listed
  fs::path path;     // the Bin folder joined with it
  bool present = false;
};

struct TlbRun {
  fs::path bin;      // --bin
  fs::path out_dir;  // <--kb>/graph, created
  std::vector<ListedLibrary> libraries;  // in --tlbs order
};

// Parses the options, creates the output folder and calls `body`. Usage
// errors give 2 and --help 0 without calling it; a ToolFailure or any other
// exception from it gives 1 with its message on `err`. When libraries were
// listed but none exists, the skip lines are printed, the body is not called
// and the status is 1.
int run_tlb_tool(const TlbToolSetup& setup, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err, const std::function<int(const TlbRun&)>& body);

// Calls `visit` for each present library in order, printing the skip line
// "  skip (missing): <path>" on `out` for each missing one where it stands.
void for_each_present(const TlbRun& run, std::ostream& out, const std::function<void(const ListedLibrary&)>& visit);

// SHA-256 of the file's bytes in lower-case hex, read in DIGEST_BLOCK
// blocks; std::system_error on a read failure.
std::string sha256_file(const fs::path& path);

// The UTC time now as 2026-01-02T03:04:05.123456+00:00 (no fraction when
// the microseconds are 0).
std::string manifest_time();

// A path as Python's pathlib shows it: repeated and trailing separators and
// "." parts dropped, "." for an empty path.
std::string path_text(const fs::path& path);

// One JSON object per line, ", " and ": " separators, each line ending
// with a line break.
std::string jsonl_text(const std::vector<nlohmann::ordered_json>& records);

// Replaces `path` with `text`, or throws ToolFailure "<prefix><path>: <reason>".
void write_output(const fs::path& path, const std::string& text, const std::string& prefix);

}  // namespace scripts::typelib_tools
