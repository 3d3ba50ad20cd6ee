// SHA-256 digests of files that rarely change (reference assemblies), each
// read again only when its size or modification time has changed.
//
//   FileDigests digests;
//   digests.sha256("/kb/stubs/ZurazaApiStubs.dll")   // 64 hex digits, or nullopt
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace serve::compiler_check {

class FileDigests {
 public:
  // The digest of the file's bytes; nullopt when it cannot be read.
  std::optional<std::string> sha256(const std::filesystem::path& file);

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::string digest;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace serve::compiler_check
