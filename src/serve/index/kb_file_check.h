// Why a knowledge-base file holds nothing to read: missing, a folder, empty
// (no bytes but white space) or unreadable. Start-up refuses a required file
// with this reason and reports an optional one.
//
//   if (auto problem = kb_file_problem(path)) std::cerr << path << " is " << *problem;
//   // "missing", "a folder", "empty", "unreadable: Permission denied"
//
// Stateless; safe from any thread. Reads at most up to the first byte that
// is not white space.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace serve::kb {

std::optional<std::string> kb_file_problem(const std::filesystem::path& path);

}  // namespace serve::kb
