// A temporary folder removed with everything in it when the object ends.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file below the folder, creating parent folders.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // The same, then makes the file executable (0755): a script standing in for a program.
  std::filesystem::path write_script(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
