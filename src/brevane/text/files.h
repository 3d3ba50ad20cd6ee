// Whole-file reads that report operating-system errors.
//
//   const std::string text = read_text_file(path);   // std::system_error naming the path
//   if (auto text = read_text_file_if_readable(path)) ...
//   const std::string script = read_regular_file(path, 3000000);  // FileRefused for /dev/zero
//   LineChunks chunks(path, 8 << 20);                 // a large file a piece at a time
//   while (auto piece = chunks.next()) ...            // whole lines, the last "\n" kept
//
// The functions are stateless and safe from any thread; a LineChunks belongs
// to one thread.
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The bytes of a file in pieces, so that a large file is never held whole:
// each piece is what was read until at least `piece_bytes` were held, cut
// after its last "\n" (the rest starts the next piece), so every piece but
// the file's last ends with "\n" and holds whole lines; a line longer than
// `piece_bytes` makes its piece longer. The pieces joined are the file.
// Opening or reading failures throw std::system_error naming the path, as
// read_text_file does.
class LineChunks {
 public:
  LineChunks(const std::filesystem::path& path, std::size_t piece_bytes);
  ~LineChunks();
  LineChunks(const LineChunks&) = delete;
  LineChunks& operator=(const LineChunks&) = delete;

  // The next piece, valid until the next call; nullopt once the file has
  // been read to its end.
  std::optional<std::string_view> next();

 private:
  bool fill();  // reads more into buffer_; false at the end of the file

  std::filesystem::path path_;
  int fd_;
  std::size_t piece_bytes_;
  std::string buffer_;
  std::size_t handed_ = 0;  // bytes of buffer_ handed out by the last next()
  bool at_end_ = false;
};

}  // namespace brevane::text
