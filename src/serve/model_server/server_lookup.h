// Finding the llama-server program: ZURAZA_LLAMA_SERVER (a file, or a folder
// to scan), then a scan of LLAMA_DIR, else LLAMA_DIR/llama-server.
//
//   fs::path program = resolve_llama_server();   // need not exist
//   _scan_llama_server("/opt/llama")             // shallowest match, or nothing
//
// Candidates are regular files (links to them count) named "llama-server"
// or "llama-server*.exe" in any letter case; the exact names
// "llama-server.exe" and "llama-server" directly in the folder win. Folder
// links are not followed and unreadable folders are skipped: never throws.
// Looks at the file system afresh at each call; safe from any thread.
#pragma once

#include "brevane/runtime/environment.h"

#include <filesystem>
#include <optional>

namespace serve::model_server {

namespace fs = std::filesystem;

std::optional<fs::path> _scan_llama_server(const fs::path& folder);

fs::path resolve_llama_server(const fs::path& llama_dir, const brevane::runtime::EnvLookup& env);
// With the process's settings and environment.
fs::path resolve_llama_server();

}  // namespace serve::model_server
