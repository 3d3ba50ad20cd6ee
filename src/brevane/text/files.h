// Whole-file reads that report operating-system errors.
//
//   const std::string text = read_text_file(path);   // std::system_error naming the path
//   if (auto text = read_text_file_if_readable(path)) ...
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brevane::text {

// Whether `path` names an existing file system entry; errors count as absent.
bool path_exists(const std::filesystem::path& path);

// The bytes of the file at `path`. Any failure to open or read it (missing,
// a folder, no permission) throws std::system_error naming the path.
std::string read_text_file(const std::filesystem::path& path);

// The bytes of the file at `path`, or nullopt when it cannot be opened or
// read for any operating-system reason.
std::optional<std::string> read_text_file_if_readable(const std::filesystem::path& path);

}  // namespace brevane::text
