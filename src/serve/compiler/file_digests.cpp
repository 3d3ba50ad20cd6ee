/*
 * Hashes a file's bytes and remembers the digest under its path, so an unchanged file costs two
 * metadata queries and a map lookup.
 */
#include "serve/compiler/file_digests.h"

#include "brevane/text/digest.h"
#include "brevane/text/files.h"

#include <system_error>

namespace serve::compiler_check {

std::optional<std::string> FileDigests::sha256(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(file); it != entries_.end() && it->second.size == size &&
                                       it->second.modified == modified) {
      return it->second.digest;
    }
  }
  const auto bytes = brevane::text::read_text_file_if_readable(file);
  if (!bytes) return std::nullopt;
  std::string digest = brevane::text::sha256_hex(*bytes);
  // The read above runs unlocked, so two threads may hash one file twice. Size and time were taken
  // before it, so a change that moves either one makes the next call read again.
  std::lock_guard lock(mutex_);
  entries_[file] = Entry{size, modified, digest};
  return digest;
}

}  // namespace serve::compiler_check
