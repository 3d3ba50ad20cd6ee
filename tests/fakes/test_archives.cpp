/*
 * Writes a list of members into a zip or a gzip-compressed pax tar held in memory, through
 * libarchive, and returns the bytes. Names, link targets and modes go in as given, with no check
 * here, so a test can build entries that an extractor has to refuse. Members keep the order of the
 * list, and a failure to open the archive or to write a header throws std::runtime_error.
 */
#include "fakes/test_archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

std::string make_archive(ArchiveFormat format, const std::vector<ArchiveMember>& members) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  if (format == ArchiveFormat::zip) {
    archive_write_set_format_zip(writer.get());
  } else {
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
  }
  // libarchive writes straight into this fixed 64 MiB block and keeps the pointer, so the string
  // must not be resized or moved before the archive is closed.
  std::string buffer(64 << 20, '\0');
  size_t used = 0;
  if (archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const auto& member : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(member.mode));
    switch (member.type) {
      case ArchiveMember::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The header records the size, so it has to be set before archive_write_header; libarchive
        // takes no more body bytes than it announces.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
        break;
      case ArchiveMember::Type::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveMember::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), member.link_target.c_str());
        break;
      case ArchiveMember::Type::hardlink:
        // A hard link is a regular entry that names its target and carries no body, so `content`
        // is ignored for it.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), member.link_target.c_str());
        break;
      case ArchiveMember::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive member ") + member.name + ": " + archive_error_string(writer.get()));
    }
    if (member.type == ArchiveMember::Type::file && !member.content.empty()) {
      archive_write_data(writer.get(), member.content.data(), member.content.size());
    }
  }
  // Closing flushes the compressor and writes the end of the archive; only then does `used` hold
  // the full length to cut the buffer to.
  archive_write_close(writer.get());
  buffer.resize(used);
  return buffer;
}

}  // namespace testing_support
