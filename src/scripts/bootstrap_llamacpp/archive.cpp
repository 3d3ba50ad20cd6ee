/*
 * Turns downloaded release archives into an installed llama-server folder. _extract reads an
 * archive twice, first to vet the members and then to write them below a staging folder;
 * _payload_root picks the part of that folder worth installing, and _copytree_merge lays it over
 * the target. install_assets runs this chain for a list of assets and returns the server program
 * found at the end. The libarchive calls go through one table of functions taken from the shared
 * library at run time.
 */
#include "scripts/bootstrap_llamacpp/archive.h"

#include "brevane/text/ascii.h"
#include "scripts/bootstrap_llamacpp/download.h"
#include "scripts/bootstrap_llamacpp/interrupt.h"
#include "scripts/bootstrap_llamacpp/temp_folder.h"
#include "brevane/runtime/shared_library.h"
#include "serve/model_server/server_lookup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace scripts::bootstrap_llamacpp {
namespace {

// libarchive, loaded when a release is unpacked rather than at every start
// of the runtime.
struct ArchiveApi {
  // Must stay the first member: members are initialised in declaration order, and the function
  // entries below refer to this library.
  brevane::runtime::SharedLibrary archive{"libarchive.so.13"};
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_filetype);
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_hardlink);
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_pathname);
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_perm);
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_set_pathname);
  BREVANE_LIBRARY_FUNCTION(archive, archive_entry_set_perm);
  BREVANE_LIBRARY_FUNCTION(archive, archive_error_string);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_data_block);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_free);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_new);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_next_header);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_open_filename);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_support_filter_gzip);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_support_format_tar);
  BREVANE_LIBRARY_FUNCTION(archive, archive_read_support_format_zip_seekable);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_close);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_data_block);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_disk_new);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_disk_set_options);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_finish_entry);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_free);
  BREVANE_LIBRARY_FUNCTION(archive, archive_write_header);
};

// The smart pointers below use decltype on libarchive's free functions, which takes just their
// types; the deleters called at run time come from this table.
const ArchiveApi& libarchive() { return brevane::runtime::loaded<ArchiveApi>(); }

using ReaderPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The file name's last extension picks the format: "a.ZIP" is read as zip, while "a.tar.gz" has
// the extension ".gz" and is read as tar with optional gzip compression. The returned pointer owns
// the reader and frees it when opening fails as well.
ReaderPtr open_reader(const fs::path& path) {
  ReaderPtr reader(libarchive().archive_read_new(), libarchive().archive_read_free);
  const std::string suffix = brevane::text::ascii_lower(path.filename().extension().string());
  if (suffix == ".zip") {
    libarchive().archive_read_support_format_zip_seekable(reader.get());  // the central directory, as unzip tools read it
  } else {
    libarchive().archive_read_support_filter_gzip(reader.get());
    libarchive().archive_read_support_format_tar(reader.get());
  }
  if (libarchive().archive_read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw std::runtime_error("cannot read archive " + path.string() + ": " + libarchive().archive_error_string(reader.get()));
  }
  return reader;
}

// Where a member lands below `root`, or nothing when it would leave it.
std::optional<fs::path> landing_place(const fs::path& root, const std::string& name) {
  // Joining with an absolute name discards the root, and normalising folds "..", so one comparison
  // covers both. With root /tmp/x, "bin/../lib/a" becomes /tmp/x/lib/a and is accepted; "../a"
  // becomes /tmp/a, relative "../a", and is refused; "/etc/a" is relative "../../etc/a" and is
  // refused too. The test is on the text alone, so root must already be normalised.
  const fs::path joined = (root / fs::path(name)).lexically_normal();
  const auto relative = joined.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return joined;
}

// A hard link can carry the file type of a regular file, so it is recognised by its link target
// and not by its type.
bool is_unsafe_type(archive_entry* entry) {
  const auto type = libarchive().archive_entry_filetype(entry);
  return type == AE_IFLNK || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK ||
         libarchive().archive_entry_hardlink(entry) != nullptr;
}

// Every member passes before anything is written.
void check_members(const fs::path& archive_path, const fs::path& root) {
  ReaderPtr reader = open_reader(archive_path);
  archive_entry* entry = nullptr;
  int status;
  // A warning still delivers a usable entry, so the walk goes on. Any status other than end of
  // archive after the loop means the listing was cut short.
  while ((status = libarchive().archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    const std::string name = libarchive().archive_entry_pathname(entry) ? libarchive().archive_entry_pathname(entry) : "";
    if (!landing_place(root, name)) throw FatalExit("unsafe archive path: " + name);
    if (is_unsafe_type(entry)) throw FatalExit("unsafe archive member type: " + name);
  }
  if (status != ARCHIVE_EOF) throw std::runtime_error("cannot read archive " + archive_path.string() + ": " + libarchive().archive_error_string(reader.get()));
}

// Opens the archive afresh because a reader moves forward through its entries and check_members
// has used up its own. Must run after check_members with the same archive and root.
void write_members(const fs::path& archive_path, const fs::path& root) {
  ReaderPtr reader = open_reader(archive_path);
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(libarchive().archive_write_disk_new(), libarchive().archive_write_free);
  // Each member's path is replaced by its checked place below the root, an
  // absolute path, so the absolute-path guard stays off; the others hold.
  libarchive().archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* entry = nullptr;
  int status;
  while ((status = libarchive().archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    // Polled once per member, so an interruption is noticed between members and not inside a large
    // one.
    InterruptScope::check();
    // Dereferenced without a test because check_members has already refused names that yield no
    // place.
    const fs::path place = *landing_place(root, libarchive().archive_entry_pathname(entry));
    libarchive().archive_entry_set_pathname(entry, place.c_str());
    // Keeps the nine read, write and execute bits: 04755 becomes 0755.
    libarchive().archive_entry_set_perm(entry, libarchive().archive_entry_perm(entry) & 0777);
    if (libarchive().archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      throw std::runtime_error("cannot extract " + place.string() + ": " + libarchive().archive_error_string(writer.get()));
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    int data;
    // Blocks carry their own offset, so gaps in a sparse member are kept. The loop must end with
    // end of archive; another status means the member's data was not read completely.
    while ((data = libarchive().archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (libarchive().archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        throw std::runtime_error("cannot extract " + place.string() + ": " + libarchive().archive_error_string(writer.get()));
      }
    }
    if (data != ARCHIVE_EOF) throw std::runtime_error("cannot read archive " + archive_path.string() + ": " + libarchive().archive_error_string(reader.get()));
    libarchive().archive_write_finish_entry(writer.get());
  }
  if (status != ARCHIVE_EOF) throw std::runtime_error("cannot read archive " + archive_path.string() + ": " + libarchive().archive_error_string(reader.get()));
  // libarchive holds back some directory modes and times until the close, since writing files into
  // a directory would change its time again.
  libarchive().archive_write_close(writer.get());
}

bool is_library(const fs::path& path) {
  // Looks at the last extension in any letter case: "A.DLL" counts, "liba.so.1" has the extension
  // ".1" and does not.
  const std::string suffix = brevane::text::ascii_lower(path.extension().string());
  return suffix == ".dll" || suffix == ".so" || suffix == ".dylib";
}

void copy_times(const fs::path& from, const fs::path& to) {
  struct stat info{};
  // Times are a best effort: a file that cannot be examined keeps the time of its copy.
  if (::stat(from.c_str(), &info) != 0) return;
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

}  // namespace

void _extract(const fs::path& archive_path, const fs::path& dest) {
  fs::create_directories(dest);
  // canonical needs an existing path, hence the creation first. It gives the absolute, normalised
  // root that landing_place compares against.
  const fs::path root = fs::canonical(dest);
  check_members(archive_path, root);
  write_members(archive_path, root);
}

std::optional<fs::path> _scan_binary(const fs::path& folder) { return serve::model_server::_scan_llama_server(folder); }

fs::path _payload_root(const fs::path& extract_dir) {
  // The server program's folder wins: with build/bin/llama-server the payload is build/bin, and
  // files outside it are not merged.
  if (auto binary = _scan_binary(extract_dir)) return binary->parent_path();
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(extract_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the chosen library folder the same on each
  // run.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (fs::is_regular_file(fs::symlink_status(entry, ec)) && is_library(entry)) return entry.parent_path();
  }
  std::vector<fs::path> folders;
  bool top_file = false;
  for (const auto& entry : fs::directory_iterator(extract_dir)) {
    if (entry.is_directory()) folders.push_back(entry.path());
    if (entry.is_regular_file()) top_file = true;
  }
  // With neither a server nor a library, a single wrapping folder is stepped into; a file beside
  // it or a second folder makes the whole extraction the payload.
  return folders.size() == 1 && !top_file ? folders.front() : extract_dir;
}

void _copytree_merge(const fs::path& src, const fs::path& dst) {
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    // Folders are not copied themselves but created when a file needs them, so empty ones are left
    // out.
    if (!entry.is_regular_file()) continue;
    InterruptScope::check();
    const fs::path target = dst / fs::relative(entry.path(), src);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    // Set explicitly so that an overwritten file also ends up with the source's mode, including
    // the execute bit of the server program.
    fs::permissions(target, fs::status(entry.path()).permissions());
    copy_times(entry.path(), target);
  }
}

std::string _asset_file_name(std::size_t index, const std::string& name) {
  // The name becomes part of a path below the temporary folder, so separators, colons and NUL
  // bytes are refused.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
                     name.find(':') == std::string::npos;
  if (!plain) throw FatalExit("unsafe asset name: " + name);
  // The index keeps assets with equal names apart, and the kept ending lets open_reader choose the
  // format: 0 and "llama.zip" give "asset0_llama.zip".
  return "asset" + std::to_string(index) + "_" + name;
}

fs::path install_assets(const std::vector<AssetRecord>& assets, const fs::path& target) {
  fs::create_directories(target);
  {
    TempFolder temp("zuraza-llama-");
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const fs::path archive_path = temp.path() / _asset_file_name(i, assets[i].name);
      _download(assets[i].url, archive_path);
      const fs::path staging = temp.path() / ("extract" + std::to_string(i));
      _extract(archive_path, staging);
      // A later asset overwrites files of an earlier one, so the order of the list matters. A
      // failure here leaves the assets already merged in the target.
      _copytree_merge(_payload_root(staging), target);
    }
  }
  auto binary = _scan_binary(target);
  if (!binary) {
    throw FatalExit("llama-server not found after extracting into " + target.string() +
                    ". The release asset layout may have changed; file an issue.");
  }
  return *binary;
}

}  // namespace scripts::bootstrap_llamacpp
