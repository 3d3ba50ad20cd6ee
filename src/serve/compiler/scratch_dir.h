// A fresh private folder in the system's temporary area for one compiler
// run, removed with everything in it when the object ends.
//
//   ScratchDir dir("brevane-csc-");
//   write_utf8(dir.path() / "probe.cs", source);
//
// One owner; not copyable. Removal failures on destruction are ignored (the
// folder lives under the temporary area).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace serve::compiler_check {

class ScratchDir {
 public:
  // Creates the folder (mode 0700). Throws std::system_error on failure.
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path` as bytes, replacing the file. Throws
// std::system_error naming the path on failure.
void write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace serve::compiler_check
