// Zip and gzip tar archives built by the tests, hostile members included.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveMember {
  enum class Type { file, folder, symlink, hardlink, fifo };
  std::string name;
  std::string content{};
  Type type = Type::file;
  std::string link_target{};
  int mode = 0644;
};

enum class ArchiveFormat { zip, tar_gz };

// The archive's bytes.
std::string make_archive(ArchiveFormat format, const std::vector<ArchiveMember>& members);

}  // namespace testing_support
