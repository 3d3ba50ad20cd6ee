/*
 * Finds a server program by trying fixed names directly in a folder first and walking the tree
 * beneath it only when those fail. An environment override goes through the same scan before the
 * configured folder does. File system errors go into error codes and count as no match, so the
 * search moves on to the next choice.
 */
#include "serve/model_server/server_lookup.h"

#include "brevane/text/ascii.h"
#include "serve/model_server/settings.h"

#include <algorithm>
#include <string>
#include <vector>

namespace serve::model_server {
namespace {

// Windows builds ship "llama-server*.exe"; Linux builds "llama-server".
bool is_server_name(const std::string& file_name) {
  const std::string name = brevane::text::ascii_lower(file_name);
  if (name == SERVER_PROGRAM) return true;
  // "llama-server-cuda.exe" passes, but "llama-server-cuda" does not: a suffix is accepted only
  // together with ".exe".
  return name.rfind("llama-server", 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
}

// Looks at the entry itself without following links, so a link whose target is missing still
// counts as present.
bool exists_as_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<fs::path> direct_match(const fs::path& folder) {
  if (exists_as_entry(folder / "llama-server.exe")) return folder / "llama-server.exe";
  std::error_code ec;
  const fs::path plain = folder / SERVER_PROGRAM;
  // A folder that is itself called "llama-server" is passed over here, and the recursive walk then
  // looks inside it.
  if (exists_as_entry(plain) && !fs::is_directory(plain, ec)) return plain;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> _scan_llama_server(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  if (auto direct = direct_match(folder)) return direct;
  std::vector<std::pair<std::size_t, fs::path>> candidates;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A failed increment ends the walk, but the candidates gathered so far are still used.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!is_server_name(it->path().filename().string()) || !fs::is_regular_file(it->path(), file_ec)) continue;
    // depth() is 0 for entries directly in the folder, so bin/llama-server.exe gets the key 2.
    candidates.emplace_back(static_cast<std::size_t>(it.depth()) + 1, it->path());
  }
  // Stable, so candidates of equal depth stay in the order the walk met them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (candidates.empty()) return std::nullopt;
  return candidates.front().second;
}

fs::path resolve_llama_server(const fs::path& llama_dir, const brevane::runtime::EnvLookup& env) {
  // A named file is taken whatever it is called; a missing path or a folder without a match falls
  // through to llama_dir.
  if (auto named = env("ZURAZA_LLAMA_SERVER"); named && !named->empty()) {
    std::error_code ec;
    const fs::path path(*named);
    if (fs::is_regular_file(path, ec)) return path;
    if (fs::is_directory(path, ec)) {
      if (auto found = _scan_llama_server(path)) return *found;
    }
  }
  if (auto found = _scan_llama_server(llama_dir)) return *found;
  return llama_dir / SERVER_PROGRAM;
}

fs::path resolve_llama_server() {
  return resolve_llama_server(llm_settings().LLAMA_DIR, brevane::runtime::process_env);
}

}  // namespace serve::model_server
