// Whole-file reads that report operating-system errors.
//
//   const std::string text = read_text_file(path);   // std::system_error naming the path
//   if (auto text = read_text_file_if_readable(path)) ...
//   const std::string script = read_regular_file(path, 3000000);  // FileRefused for /dev/zero
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevane::text {

// Whether `path` names an existing file system entry; errors count as absent.
bool path_exists(const std::filesystem::path& path);

// The bytes of the file at `path`. Any failure to open or read it (missing,
// a folder, no permission) throws std::system_error naming the path.
std::string read_text_file(const std::filesystem::path& path);

// A file that read_regular_file does not read: not a regular file (a
// device, a FIFO, a folder) or over its size limit; the text says which.
class FileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of the regular file at `path`, at most `max_bytes` of them.
// Throws FileRefused for anything else, std::system_error naming the path
// when it cannot be opened or read. Never blocks on a FIFO.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The bytes of the file at `path`, or nullopt when it cannot be opened or
// read for any operating-system reason.
std::optional<std::string> read_text_file_if_readable(const std::filesystem::path& path);

}  // namespace brevane::text
